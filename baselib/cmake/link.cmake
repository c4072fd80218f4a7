# kvlinkcore: the pure cores of the receive link (piece joining, redundancy and
# round-trip arithmetic, jitter gate, key-frame test and picture size parse).
add_library(kvlinkcore STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvRTPSliceCore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvAVProcessCore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvTerminalCore.cpp
)
target_include_directories(kvlinkcore PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kvlinkcore PUBLIC kvbase)
kv_warnings(kvlinkcore)
