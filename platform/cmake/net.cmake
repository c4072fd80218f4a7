# kvnet: IPv4 UDP socket calls of the media endpoint.
add_library(kvnet STATIC ${CMAKE_CURRENT_SOURCE_DIR}/source/KvNet.cpp)
target_include_directories(kvnet PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
kv_warnings(kvnet)
