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

# kvlink: the receive link (channels, communicator, media process, terminal).
add_library(kvlink STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvRTPBase.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvRTPSliceCommn.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvAVCommn.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvAVProcess.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvTerminal.cpp
)
target_include_directories(kvlink PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kvlink PUBLIC kvlinkcore kvrtp kvfec kvnet kvbase)
kv_warnings(kvlink)

# kvsender: the sending half, built from the same channel classes.
add_library(kvsender STATIC ${CMAKE_CURRENT_SOURCE_DIR}/source/KvAVSender.cpp)
target_include_directories(kvsender PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kvsender PUBLIC kvlink)
kv_warnings(kvsender)
