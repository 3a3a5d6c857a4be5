# Third-party packages, all from Debian 12. Each is imported as SYSTEM so that
# warnings in their headers do not mix with ours.
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc calib3d features2d flann video ccalib)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(yaml-cpp QUIET)
find_package(nlohmann_json 3 QUIET)
find_package(absl QUIET)
find_package(Ceres QUIET)
find_package(OpenSSL QUIET)

add_library(lumorix_opencv INTERFACE)
target_include_directories(lumorix_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(lumorix_opencv INTERFACE ${OpenCV_LIBS})
