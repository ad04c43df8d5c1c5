# http_client area: sources, tests and benchmarks
