add_library(support_scrape ${CMAKE_CURRENT_LIST_DIR}/scrape.cc)
target_include_directories(support_scrape PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_scrape PUBLIC support_raw_tcp GTest::gtest)
