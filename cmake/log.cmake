# log area: sources, tests and benchmarks
