# Network adapters with their kinds (getifaddrs, /sys/class/net) and the
# wireless network name (nl80211 through libnl-genl).
if(NOT TARGET PkgConfig::LIBNL_GENL)
  pkg_check_modules(LIBNL_GENL REQUIRED IMPORTED_TARGET GLOBAL libnl-genl-3.0)
endif()
target_sources(kvplatform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../source/KvAdapters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../source/KvWlanSsid.cpp)
target_link_libraries(kvplatform PRIVATE PkgConfig::LIBNL_GENL)
