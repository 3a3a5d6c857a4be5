// Compiles the precompiled header that the benchmark programs share
// (lumorix_bench_pch, bench/CMakeLists.txt).
int main() { return 0; }
