# Optimizer and configuration reader.
find_package(NLopt REQUIRED)
find_package(yaml-cpp REQUIRED)
target_link_libraries(tovi_retargeting PUBLIC NLopt::nlopt yaml-cpp)
