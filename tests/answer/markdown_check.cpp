#include "tests/answer/markdown_check.h"

#include <md4c.h>

#include <stdexcept>

namespace kestova::testing {

namespace {

struct State {
  MarkdownRead read;
  bool in_block = false;
  bool in_span = false;
  bool in_cell = false;
};

}  // namespace

MarkdownRead read_markdown(std::string_view text) {
  State state;
  MD_PARSER parser{};
  parser.flags = MD_DIALECT_GITHUB;
  parser.enter_block = [](MD_BLOCKTYPE type, void*, void* user) {
    auto* s = static_cast<State*>(user);
    if (type == MD_BLOCK_CODE) {
      s->in_block = true;
      s->read.code_blocks.emplace_back();
    }
    if (type == MD_BLOCK_TABLE) s->read.tables.emplace_back();
    if (type == MD_BLOCK_TR && !s->read.tables.empty()) s->read.tables.back().emplace_back();
    if ((type == MD_BLOCK_TH || type == MD_BLOCK_TD) && !s->read.tables.empty() && !s->read.tables.back().empty()) {
      s->read.tables.back().back().emplace_back();
      s->in_cell = true;
    }
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void*, void* user) {
    auto* s = static_cast<State*>(user);
    if (type == MD_BLOCK_CODE) s->in_block = false;
    if (type == MD_BLOCK_TH || type == MD_BLOCK_TD) s->in_cell = false;
    return 0;
  };
  parser.enter_span = [](MD_SPANTYPE type, void*, void* user) {
    auto* s = static_cast<State*>(user);
    if (type == MD_SPAN_CODE) {
      s->in_span = true;
      s->read.code_spans.emplace_back();
    }
    if (type == MD_SPAN_EM) ++s->read.emphasis;
    if (type == MD_SPAN_STRONG) ++s->read.strong;
    if (type == MD_SPAN_DEL) ++s->read.strikethrough;
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE type, void*, void* user) {
    if (type == MD_SPAN_CODE) static_cast<State*>(user)->in_span = false;
    return 0;
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* chars, MD_SIZE size, void* user) {
    auto* s = static_cast<State*>(user);
    const std::string_view t(chars, size);
    if (s->in_cell) s->read.tables.back().back().back() += t;
    if (s->in_block) {
      s->read.code_blocks.back() += t;
    } else if (s->in_span) {
      s->read.code_spans.back() += type == MD_TEXT_SOFTBR ? "\n" : std::string(t);
    } else {
      s->read.prose += type == MD_TEXT_SOFTBR || type == MD_TEXT_BR ? "\n" : std::string(t);
    }
    return 0;
  };
  if (md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &state) != 0) {
    throw std::runtime_error("md4c failed");
  }
  return state.read;
}

}  // namespace kestova::testing
