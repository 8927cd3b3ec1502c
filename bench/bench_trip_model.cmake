# A card trip of many units: the trip model and its answers, with nothing read yet.
add_executable(bench_trip_model ${CMAKE_CURRENT_SOURCE_DIR}/bench_trip_model.cpp)
target_link_libraries(bench_trip_model PRIVATE q58_trip)
