add_library(support_fake_handlers ${CMAKE_CURRENT_LIST_DIR}/fake_handlers.cc)
target_include_directories(support_fake_handlers PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_fake_handlers PUBLIC protocol netio Boost::boost Threads::Threads)
