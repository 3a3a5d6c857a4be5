# Third-party packages, all from Debian 12 (scripts/install-deps.sh installs
# them). Every library the build always uses is REQUIRED, so that a missing
# package stops the configuration with its name. Imported targets are SYSTEM
# includes, so that warnings in their headers do not mix with ours.
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc calib3d features2d flann video ccalib)
find_package(GTest REQUIRED)
if(LUMORIX_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(absl REQUIRED)
find_package(Ceres 2.1 REQUIRED)
# Debian's Ceres package links the static libceres.a, whose objects carry
# Ceres's own copies of Eigen's inline functions (built for baseline x86-64)
# into our programs, where the linker may pick theirs or ours for either side.
# The shared library keeps its Eigen to itself (it exports no Eigen symbol,
# only Ceres's API), so our code may configure Eigen differently (x86-64-v3,
# below in CMakeLists.txt); what still crosses is Eigen objects one side
# allocates and the other frees or reads (slam/optimization/ceres_eigen.hpp).
get_target_property(lumorix_ceres_location Ceres::ceres IMPORTED_LOCATION_RELEASE)
string(REGEX REPLACE "\\.a$" ".so" lumorix_ceres_shared "${lumorix_ceres_location}")
if(NOT EXISTS "${lumorix_ceres_shared}")
  message(FATAL_ERROR "Ceres: no shared library beside ${lumorix_ceres_location} (libceres3 installs it)")
endif()
set_target_properties(Ceres::ceres PROPERTIES IMPORTED_LOCATION_RELEASE "${lumorix_ceres_shared}")
find_package(nanoflann REQUIRED)
find_package(apriltag REQUIRED)
# Installed, not linked by any target yet: REQUIRED once a target links them.
find_package(OpenSSL QUIET)

add_library(lumorix_opencv INTERFACE)
target_include_directories(lumorix_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(lumorix_opencv INTERFACE ${OpenCV_LIBS})

# LodePNG (liblodepng-dev) ships neither a CMake package nor a pkg-config file.
find_path(LODEPNG_INCLUDE_DIR lodepng.h REQUIRED)
find_library(LODEPNG_LIBRARY lodepng REQUIRED)
add_library(lumorix_lodepng INTERFACE)
target_include_directories(lumorix_lodepng SYSTEM INTERFACE ${LODEPNG_INCLUDE_DIR})
target_link_libraries(lumorix_lodepng INTERFACE ${LODEPNG_LIBRARY})
