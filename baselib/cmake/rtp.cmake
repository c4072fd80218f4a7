# kvrtp: RTP session and packet intake/output, block layer, reordering stage
# with retransmission requests, and the UDP media endpoint.
add_library(kvrtp STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvRtp.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvRtpBlock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvQos.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvRTPComm.cpp
)
target_include_directories(kvrtp PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kvrtp PUBLIC kvbase PRIVATE kvnet)
kv_warnings(kvrtp)
