# Telemetry: the privacy page address is a build setting; the project key and the endpoint are
# runtime settings (TOVI_TELEMETRY_API_KEY, TOVI_TELEMETRY_ENDPOINT), never compiled in.
set(TOVI_TELEMETRY_PRIVACY_URL "https://tovi.example/privacy" CACHE STRING "Address of the telemetry privacy page")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/telemetry/telemetry.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             TOVI_TELEMETRY_PRIVACY_URL="${TOVI_TELEMETRY_PRIVACY_URL}")
find_package(ZLIB REQUIRED)
target_link_libraries(tovi_sdk PUBLIC ZLIB::ZLIB)
