#Certificates and keys made with openssl at test time.
add_library(support_certificates ${CMAKE_CURRENT_LIST_DIR} / certificates.cc)
    target_include_directories(support_certificates PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(support_certificates PUBLIC support_process)
