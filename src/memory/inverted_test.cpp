// The inverted index ranks as rankByWords over every document does, also
// after documents are removed, added again, and the index compacted.
#include "search/inverted.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memory/words.h"
#include "search/analyzer.h"

namespace tolmere {
namespace {

struct Doc {
  std::string name, description, content;
};

std::vector<InvertedIndex::Term> termsOf(const WordTable& t) {
  std::vector<InvertedIndex::Term> terms;
  t.forEachTerm([&](std::string_view term, const WordTable::Counts& c) {
    terms.push_back({term, c});
  });
  return terms;
}

std::string repeated(std::string_view word, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(word).push_back(' ');
  return s;
}

// An index beside the documents it should hold, by id.
class Indexed {
 public:
  InvertedIndex::DocId add(const Doc& d) {
    auto t = std::make_unique<WordTable>(d.name, d.description, d.content);
    const InvertedIndex::DocId id =
        index.add(d.name,
                  {t->length(WordTable::kName), t->length(WordTable::kDescription),
                   t->length(WordTable::kContent)},
                  termsOf(*t));
    EXPECT_EQ(held.count(id), 0u);
    held[id] = {d.name, std::move(t)};
    return id;
  }
  void remove(InvertedIndex::DocId id) {
    index.remove(id, termsOf(*held.at(id).second));
    held.erase(id);
  }
  void compact() {
    const std::vector<InvertedIndex::DocId> map = index.compact();
    std::map<InvertedIndex::DocId, std::pair<std::string, std::unique_ptr<WordTable>>> moved;
    for (auto& [id, h] : held) {
      ASSERT_NE(map.at(id), InvertedIndex::kNoDoc);
      moved[map[id]] = std::move(h);
    }
    held = std::move(moved);
  }

  // The ranking of every query equals the reference's over the held
  // documents: names, scores to the bit, totals, for a short and a long
  // window.
  void expectRanksAsReference(const std::vector<std::string>& queries) const {
    std::vector<RankDoc> reference;
    std::vector<std::string> names;
    for (const auto& [id, h] : held) {
      reference.push_back({h.second.get(), h.first});
      names.push_back(h.first);
    }
    ASSERT_EQ(index.documents(), reference.size());
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      const std::vector<std::string> terms = queryTerms(q);
      std::vector<std::pair<std::string, double>> want;
      for (const RankedDoc& r : rankByWords(reference, terms)) {
        want.emplace_back(names[r.doc], r.score);
      }
      for (const size_t limit : {size_t{2}, size_t{100}}) {
        const InvertedIndex::Ranking got = index.rank(terms, limit);
        EXPECT_EQ(got.total, want.size());
        ASSERT_EQ(got.top.size(), std::min(limit, want.size()));
        for (size_t i = 0; i < got.top.size(); ++i) {
          EXPECT_EQ(held.at(got.top[i].doc).first, want[i].first);
          EXPECT_EQ(got.top[i].score, want[i].second);
        }
      }
    }
  }

  InvertedIndex index;
  std::map<InvertedIndex::DocId, std::pair<std::string, std::unique_ptr<WordTable>>> held;
};

TEST(InvertedIndexTest, RanksAsTheReferenceDoes) {
  const std::vector<Doc> docs = {
      {"launch-notes", "Notes", "Alpha: the plan for the launch."},
      {"plan-only", "Notes", "A plan, nothing more."},
      {"groceries", "Shopping", "Milk and eggs."},
      {"alpha-launch", "Kick-off", "Nothing here."},
      {"deploy", "Deploying", "We deploy the deployment on Fridays; deployments are planned."},
      {"m1", "", "apple"},
      {"m10", "", "apple"},
      // Counts past a byte and past two bytes in each field.
      {repeated("apple", 300), repeated("plan", 256), repeated("apple", 70000)},
      {"wide-content", "", repeated("nothing", 65535) + "apple"},
      {"gone", "Launch", "launch launch launch"},
  };
  const std::vector<std::string> queries = {
      "launch plan alpha", "plan", "apple", "deployments planning", "nothing", "zzz", "the a and"};
  Indexed x;
  std::vector<InvertedIndex::DocId> ids;
  for (const Doc& d : docs) ids.push_back(x.add(d));
  x.expectRanksAsReference(queries);

  // One removed from the middle and added again (a new id), one removed for
  // good and another added.
  x.remove(ids[1]);
  x.expectRanksAsReference(queries);
  x.add(docs[1]);
  x.remove(ids.back());
  x.add({"late", "Launch plan", "added after a removal"});
  x.expectRanksAsReference(queries);
}

// Many removals: lists are written again as they fill with removed
// postings, the index asks to be compacted, and ranks the same after.
TEST(InvertedIndexTest, RemovalsAndCompaction) {
  const std::vector<std::string> words = {"harbor", "launch", "plan", "ferry", "winter", "budget"};
  auto doc = [&](int i) {
    std::string content;
    for (int w = 0; w <= i % 7; ++w) content += words[(i + w * 3) % words.size()] + " ";
    return Doc{"note-" + std::to_string(i), words[i % words.size()], content};
  };
  const std::vector<std::string> queries = {"harbor", "launch plan", "winter budget ferry",
                                            "note",   "0",           "7"};
  Indexed x;
  std::vector<InvertedIndex::DocId> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(x.add(doc(i)));
  for (int i = 0; i < 3000; ++i) {
    if (i % 5 != 0) x.remove(ids[i]);
    if (i == 1500) x.expectRanksAsReference(queries);
  }
  x.expectRanksAsReference(queries);
  EXPECT_TRUE(x.index.wantsCompaction());
  const size_t before = x.index.bytes();
  x.compact();
  EXPECT_FALSE(x.index.wantsCompaction());
  EXPECT_LT(x.index.bytes(), before);
  x.expectRanksAsReference(queries);
  // Ids given after a compaction follow the renumbered ones.
  for (int i = 3000; i < 3100; ++i) x.add(doc(i));
  x.expectRanksAsReference(queries);
}

}  // namespace
}  // namespace tolmere
