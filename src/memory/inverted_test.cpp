// The inverted index ranks as rankByWords over every document does, also
// after documents are removed and ids given out again.
#include "search/inverted.h"

#include <gtest/gtest.h>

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

InvertedIndex::DocId addDoc(InvertedIndex& index, const WordTable& t, const std::string& name) {
  return index.add(name,
                   {t.length(WordTable::kName), t.length(WordTable::kDescription),
                    t.length(WordTable::kContent)},
                   termsOf(t));
}

std::string repeated(std::string_view word, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(word).push_back(' ');
  return s;
}

TEST(InvertedIndexTest, RanksAsTheReferenceDoes) {
  const std::vector<Doc> docs = {
      {"launch-notes", "Notes", "Alpha: the plan for the launch."},
      {"plan-only", "Notes", "A plan, nothing more."},
      {"groceries", "Shopping", "Milk and eggs."},
      {"alpha-launch", "Kick-off", "Nothing here."},
      {"deploy", "Deploying", "We deploy the deployment on Fridays; deployments are planned."},
      {"m1", "", "apple"},
      {"m10", "", "apple"},
      // Counts past what a posting holds in each field.
      {repeated("apple", 300), repeated("plan", 256), repeated("apple", 70000)},
      {"wide-content", "", repeated("nothing", 65535) + "apple"},
      {"gone", "Launch", "launch launch launch"},
  };
  std::vector<WordTable> tables;
  for (const Doc& d : docs) tables.emplace_back(d.name, d.description, d.content);

  InvertedIndex index;
  std::vector<InvertedIndex::DocId> ids;
  for (size_t i = 0; i < docs.size(); ++i) ids.push_back(addDoc(index, tables[i], docs[i].name));
  // A document removed from the middle and added again: its postings go
  // back in their place. Then one removed for good and another added in
  // its place: the id is reused.
  index.remove(ids[1], termsOf(tables[1]));
  EXPECT_EQ(addDoc(index, tables[1], docs[1].name), ids[1]);
  index.remove(ids.back(), termsOf(tables.back()));
  const WordTable extra("late", "Launch plan", "added after a removal");
  EXPECT_EQ(addDoc(index, extra, "late"), ids.back());

  std::vector<RankDoc> reference;
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < docs.size(); ++i) {
    reference.push_back({&tables[i], docs[i].name});
    names.push_back(docs[i].name);
  }
  reference.push_back({&extra, "late"});
  names.push_back("late");
  ASSERT_EQ(index.documents(), reference.size());

  for (const std::string q : {"launch plan alpha", "plan", "apple", "deployments planning",
                              "nothing", "zzz", "the a and"}) {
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
        const std::string name = got.top[i].doc == ids.back() ? "late" : docs[got.top[i].doc].name;
        EXPECT_EQ(name, want[i].first);
        EXPECT_DOUBLE_EQ(got.top[i].score, want[i].second);
      }
    }
  }
}

}  // namespace
}  // namespace tolmere
