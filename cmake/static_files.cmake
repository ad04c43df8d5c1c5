# static_files area: sources, tests and benchmarks
