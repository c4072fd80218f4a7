# Power management: the logind sleep/idle inhibitor over sd-bus.
if(NOT TARGET PkgConfig::LIBSYSTEMD)
  pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
endif()
target_sources(kvplatform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../source/KvSleepInhibitor.cpp)
target_link_libraries(kvplatform PRIVATE PkgConfig::LIBSYSTEMD)
