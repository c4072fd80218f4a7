# Codec wrappers and the transport-stream recorder.
#
# kvcodec: H.264 decoding (libavcodec) and the AAC codec (fdk-aac).
# kvtsmux: the transport-stream muxer; kept apart so that recording does not
# pull in FFmpeg.
pkg_check_modules(KV_CODEC_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(KV_CODEC_FDKAAC REQUIRED IMPORTED_TARGET fdk-aac)

add_library(kvcodec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../source/KvX264_Decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../source/KvAudioFdkAac.cpp
)
target_include_directories(kvcodec PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(kvcodec PUBLIC kvbase PRIVATE PkgConfig::KV_CODEC_AV PkgConfig::KV_CODEC_FDKAAC)
kv_warnings(kvcodec)

add_library(kvtsmux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../source/KvTsMux.cpp
)
target_include_directories(kvtsmux PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include)
target_link_libraries(kvtsmux PUBLIC kvbase)
kv_warnings(kvtsmux)
