#include "acquire/page_text.hpp"

#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/utf8.hpp"

namespace scamscope::acquire {

namespace {

class PageTextCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "scamscope.page_text"; }
  std::string message(int ev) const override {
    switch (static_cast<PageTextErrc>(ev)) {
      case PageTextErrc::parserUnavailable:
        return "the HTML parser could not be set up";
    }
    return "unknown page text error";
  }
};

struct ParserDeleter {
  void operator()(myhtml_t* p) const { myhtml_destroy(p); }
};
struct TreeDeleter {
  void operator()(myhtml_tree_t* t) const { myhtml_tree_destroy(t); }
};
using ParserPtr = std::unique_ptr<myhtml_t, ParserDeleter>;
using TreePtr = std::unique_ptr<myhtml_tree_t, TreeDeleter>;

// Elements dropped with their whole subtree before the text is taken.
bool isDropped(myhtml_tag_id_t id) {
  return id == MyHTML_TAG_SCRIPT || id == MyHTML_TAG_STYLE || id == MyHTML_TAG_NOSCRIPT;
}

// The tree is walked through the node struct of <myhtml/tree.h> rather than the accessor
// functions: the walk is then a small part of the parse it follows.

// The next node of a depth-first walk below `root` that does not enter `n`'s children.
myhtml_tree_node_t* nextSkippingChildren(myhtml_tree_node_t* n, const myhtml_tree_node_t* root) {
  while (n != root && n->next == nullptr) n = n->parent;
  return n == root ? nullptr : n->next;
}

// The next node of a depth-first walk below `root`, not entering dropped elements. Iterative:
// documents may nest elements tens of thousands deep.
myhtml_tree_node_t* nextNode(myhtml_tree_node_t* n, const myhtml_tree_node_t* root) {
  if (n->child != nullptr && !isDropped(n->tag_id)) return n->child;
  return nextSkippingChildren(n, root);
}

// The text of the body elements, collapsed, gathered node by node. Collapsing only ever keeps
// a prefix of its output as more text comes, so once the text so far (up to a point where no
// UTF-8 sequence can straddle) collapses to the limit, the rest of the page changes nothing
// and the walk stops. Checks come at doubling sizes, so they cost no more than one collapse.
class BodyText {
 public:
  // Adds one text node; false once the result is complete.
  bool add(const char* text, std::size_t length) {
    raw_.append(text, length);
    if (raw_.size() < nextCheck_) return true;
    nextCheck_ = raw_.size() * 2;
    std::string collapsed = collapseWhiteSpace(std::string_view(raw_).substr(0, safePrefix()));
    if (collapsed.size() < MaxContentLength) return true;
    done_ = std::move(collapsed);
    return false;
  }
  std::string result() { return done_ ? std::move(*done_) : collapseWhiteSpace(raw_); }

 private:
  // The length of raw_ without a sequence that may continue in the next node: cut before a
  // lead byte among the last three.
  [[nodiscard]] std::size_t safePrefix() const {
    for (std::size_t k = 1; k <= 3 && k <= raw_.size(); ++k)
      if ((static_cast<unsigned char>(raw_[raw_.size() - k]) & 0xC0) == 0xC0) return raw_.size() - k;
    return raw_.size();
  }

  std::string raw_;
  std::size_t nextCheck_ = 4 * MaxContentLength;
  std::optional<std::string> done_;
};

// Adds the text below `root`; false once `text` is complete.
bool appendText(myhtml_tree_node_t* root, BodyText& text) {
  for (myhtml_tree_node_t* n = root->child; n != nullptr; n = nextNode(n, root)) {
    if (n->tag_id != MyHTML_TAG__TEXT) continue;
    std::size_t length = 0;
    const char* data = myhtml_node_text(n, &length);
    if (data != nullptr && !text.add(data, length)) return false;
  }
  return true;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

const boost::system::error_category& pageTextCategory() noexcept {
  static const PageTextCategory category;
  return category;
}

std::string collapseWhiteSpace(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  bool gap = false;  // white space seen since the last field's end
  std::size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool space = false;
    if (c < 0x80) {
      space = c == ' ' || (c >= 0x09 && c <= 0x0D);
    } else {
      char32_t cp = 0;
      length = platform::utf8::decode(text, i, cp);
      if (length == 0) {
        length = 1;  // a byte that begins no valid sequence: part of a field
      } else {
        space = isWhiteSpace(cp);
      }
    }
    if (space) {
      gap = !out.empty();
    } else {
      if (gap) {
        out.push_back(' ');
        gap = false;
      }
      out.append(text.substr(i, length));
    }
    i += length;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

boost::system::result<std::string> pageText(std::string_view html) {
  // One parser per call, in single mode (the default mode starts threads of its own).
  ParserPtr parser(myhtml_create());
  if (!parser || myhtml_init(parser.get(), MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK)
    return PageTextErrc::parserUnavailable;
  TreePtr tree(myhtml_tree_create());
  if (!tree || myhtml_tree_init(tree.get(), parser.get()) != MyHTML_STATUS_OK) return PageTextErrc::parserUnavailable;
  // The scripting flag: the content of noscript is raw text, as in a browser running scripts.
  tree->flags = static_cast<myhtml_tree_flags>(tree->flags | MyHTML_TREE_FLAGS_SCRIPT);
  // One call over the whole body: the chunked interface builds different trees.
  if (myhtml_parse(tree.get(), MyENCODING_UTF_8, html.empty() ? "" : html.data(), html.size()) != MyHTML_STATUS_OK)
    return PageTextErrc::parserUnavailable;

  // The body elements in document order. The parser never puts a body inside a body (a
  // second body tag only adds attributes), so the search does not enter one.
  myhtml_tree_node_t* document = myhtml_tree_get_document(tree.get());
  std::vector<myhtml_tree_node_t*> bodies;
  for (myhtml_tree_node_t* n = document ? document->child : nullptr; n != nullptr;) {
    if (n->tag_id == MyHTML_TAG_BODY) {
      bodies.push_back(n);
      n = nextSkippingChildren(n, document);
    } else {
      n = nextNode(n, document);
    }
  }
  BodyText text;
  for (myhtml_tree_node_t* body : bodies)
    if (!appendText(body, text)) break;
  return text.result();
}

}  // namespace scamscope::acquire
