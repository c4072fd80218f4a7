# QR codes: libqrencode behind our symbol type, drawn as BMP or terminal text.
if(NOT TARGET PkgConfig::QRENCODE)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)
endif()
target_sources(kvplatform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../source/KvQrCode.cpp)
target_link_libraries(kvplatform PRIVATE PkgConfig::QRENCODE)
