# A test that drives the C exports and checks them against this module's own
# pipeline; it needs both the shared object and the static library.
if(TOVI_BUILD_TESTS)
  tovi_add_gtest(tovi_retargeting_c_api_roundtrip
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/c_api/roundtrip_check.cpp
    DEPS tovi_retargeting tovi_sdk_c)
endif()
