# assess area: sources, tests and benchmarks
