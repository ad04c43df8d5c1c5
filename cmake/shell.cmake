# shell area: sources, tests and benchmarks
