// Page text of a large page beside a bare myhtml parse of the same page: what dropping
// scripts, walking the body and collapsing white space cost on top of the parse (goal: page
// text at most 1.25 times the bare parse).
//
//   build-bench/bench_page_text                          the two benchmarks on a 2 MB page
//   build-bench/bench_page_text --write-page FILE BYTES  writes the generated page (for the
//                                                        phishing check load run)
#include <benchmark/benchmark.h>
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "acquire/page_text.hpp"

namespace {

// A shop-like page: head with styles and scripts, navigation, nested sections of mixed
// inline markup, tables, forms, comments, inline scripts, entities and Chinese text, repeated
// (with varying numbers) until it is `bytes` long.
std::string makePage(std::size_t bytes) {
  std::string p =
      "<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>账户验证 - Secure Bank</title>"
      "<style>body{font-family:sans-serif}.nav a{color:#036}.hero{padding:2em}</style>"
      "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}</script>"
      "<noscript><img src=\"/pixel.gif\"></noscript></head><body><div id=\"app\">";
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int block = 0; p.size() < bytes; ++block) {
    p += "<header class=\"nav\"><ul>";
    for (int i = 0; i < 6; ++i)
      p += "<li><a href=\"/c/" + std::to_string(next() % 1000) + "\">Category&nbsp;" + std::to_string(i) + "</a></li>";
    p += "</ul></header><!-- block " + std::to_string(block) + " -->";
    p += "<section class=\"hero\"><div><div><h2>Verify your account &amp; keep it safe</h2>";
    for (int i = 0; i < 8; ++i) {
      p += "<p>Dear customer, your account <b>" + std::to_string(next() % 100000) +
           "</b> was <i>temporarily</i> limited. Please <a href=\"https://example.test/verify?id=" +
           std::to_string(next()) + "\">confirm your details</a> within 24 hours.\n  尊敬的用户，您的账户存在异常，请尽快完成验证。"
           "<span class=\"small\">&copy; 2024 &#x4e2d;&#25991;</span></p>\n";
    }
    p += "<table><tr><th>Item</th><th>Price</th></tr>";
    for (int i = 0; i < 5; ++i)
      p += "<tr><td>Product " + std::to_string(next() % 500) + "</td><td>&yen;" + std::to_string(next() % 9999) +
           ".00</td></tr>";
    p += "</table><form action=\"/login\"><label>Card number <input name=\"card\"></label>"
         "<label>PIN <input type=\"password\" name=\"pin\"></label><button>Submit</button></form>"
         "<script>document.querySelectorAll('a').forEach(function(a){a.dataset.t=Date.now()});</script>"
         "<style>.x" + std::to_string(block) + "{margin:0}</style>"
         "</div></div></section>\n";
  }
  p += "</div></body></html>";
  return p;
}

const std::string& page() {
  static const std::string p = makePage(2u << 20);
  return p;
}

void BM_pageText(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    auto text = scamscope::acquire::pageText(html);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.SetLabel(std::to_string(html.size()) + " bytes");
}
BENCHMARK(BM_pageText)->Unit(benchmark::kMillisecond);

// The same parser set-up and one parse, nothing else: what pageText cannot do without.
void BM_bareParse(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    myhtml_t* parser = myhtml_create();
    myhtml_init(parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, parser);
    tree->flags = static_cast<myhtml_tree_flags>(tree->flags | MyHTML_TREE_FLAGS_SCRIPT);
    myhtml_parse(tree, MyENCODING_UTF_8, html.data(), html.size());
    benchmark::DoNotOptimize(myhtml_tree_get_document(tree));
    myhtml_tree_destroy(tree);
    myhtml_destroy(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.SetLabel(std::to_string(html.size()) + " bytes");
}
BENCHMARK(BM_bareParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write-page") == 0) {
    const std::string p = makePage(std::strtoull(argv[3], nullptr, 10));
    std::ofstream out(argv[2], std::ios::binary);
    out << p;
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
