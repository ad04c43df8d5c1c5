# socket area: sources, tests and benchmarks
