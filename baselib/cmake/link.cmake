# kvlinkcore: the parts of the receive link that need no network: piece
# joining, redundancy and round-trip arithmetic, jitter gate, the stream
# output with its queues and output threads, key-frame test and picture size.
add_library(kvlinkcore STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvRTPSliceCore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvAVProcessCore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvAVProcessOutput.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvTerminalCore.cpp
)
target_include_directories(kvlinkcore PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kvlinkcore PUBLIC kvbase)
kv_warnings(kvlinkcore)
