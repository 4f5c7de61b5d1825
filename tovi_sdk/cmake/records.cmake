# The bundle digest check hashes files with OpenSSL's SHA-256.
find_package(OpenSSL REQUIRED)
target_link_libraries(tovi_sdk PUBLIC OpenSSL::Crypto)
