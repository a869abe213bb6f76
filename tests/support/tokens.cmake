# Signed tokens made at test time, with keys made by the openssl command.
find_package(OpenSSL 3 REQUIRED)
add_library(support_tokens ${CMAKE_CURRENT_LIST_DIR}/tokens.cc)
target_include_directories(support_tokens PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_tokens PUBLIC support_certificates PRIVATE OpenSSL::Crypto)
