# contact.npz is a ZIP archive read and written with libarchive (in memory: nothing is ever
# extracted to disk). Model digests are the platform layer's SHA-256.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(tovi_tactile_calibrator PUBLIC PkgConfig::LIBARCHIVE)
# The contact network's products (inference and training) run on Eigen.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(tovi_tactile_calibrator PUBLIC Eigen3::Eigen)
