/*
 * Writes memories as JSON by composing small field writers that several records share. The private
 * helpers write members without braces, so they run only between a caller's beginObject and
 * endObject, and the order of the calls is the order of members in the reply. writeListItem can
 * also reuse the kept encoding of a memory, while writeHeaderRecord and writeHitRecord build
 * theirs field by field and end with the same extras.
 */
#include "api/records.h"

#include <cmath>

#include "index/index.h"
#include "memory/words.h"

namespace tolmere {

namespace {

void writeHeaderFields(JsonWriter& w, const Memory& m) {
  w.member("name", m.name);
  w.member("description", m.description);
  w.member("type", m.type);
}

void writeSummaryFields(JsonWriter& w, const Memory& m) {
  writeHeaderFields(w, m);
  w.member("summary", generateSummary(m.content));
  w.member("mod_time", m.modTime);
}

// The score is optional but the snippet is not. writeListItem calls this for ranked items only, so
// its unranked items have neither, while writeHitRecord gives an unranked hit its snippet without
// a score.
void writeHitFields(JsonWriter& w, const MemoryHit& h, const std::vector<std::string>& words,
                    bool ranked) {
  w.member("snippet", makeSnippet(h.memory->memory.content, words));
  if (ranked) {
    w.key("score");
    w.number(shownScore(h.score));
  }
}

// "conflicts" when there are copies, then writeLabelsIfAny.
void writeMcpExtras(JsonWriter& w, const Memory& m, const std::vector<std::string>* copies) {
  // A null pointer and an empty list both leave the member out, so a reply never shows an empty
  // "conflicts" array.
  if (copies && !copies->empty()) {
    w.key("conflicts");
    w.beginArray();
    for (const std::string& c : *copies) w.string(c);
    w.endArray();
  }
  writeLabelsIfAny(w, m);
}

}  // namespace

void writeLabelsIfAny(JsonWriter& w, const Memory& m) {
  if (!m.tags.empty()) {
    w.key("tags");
    w.beginArray();
    for (const std::string& tag : m.tags) w.string(tag);
    w.endArray();
  }
  if (!m.project.empty()) w.member("project", m.project);
}

// 0.12345 becomes 123.45, rounds to 123 and is shown as 0.123; halves round away from zero.
double shownScore(double score) { return std::round(score * 1000) / 1000; }

void writeListItem(JsonWriter& w, const MemoryHit& h, const std::vector<std::string>& words,
                   const ListItemForm& form) {
  const CachedMemory& m = *h.memory;
  // With no option set the kept encoding is the whole item, and nothing is encoded again.
  if (!form.summary && !form.ranked && !form.labelled) {
    w.raw(m.json());
    return;
  }
  w.beginObject();
  if (form.summary) {
    writeSummaryFields(w, m.memory);
  } else {
    // The object is already open here, so the kept record contributes its members and further ones
    // can follow.
    w.rawMembers(m.json());
  }
  if (form.ranked) writeHitFields(w, h, words, true);
  if (form.labelled) writeMemoryLabels(w, m.memory);
  w.endObject();
}

void writeHeaderRecord(JsonWriter& w, const Memory& m, const std::vector<std::string>* copies) {
  w.beginObject();
  writeHeaderFields(w, m);
  w.member("mod_time", m.modTime);
  writeMcpExtras(w, m, copies);
  w.endObject();
}

void writeHitRecord(JsonWriter& w, const MemoryHit& h, const std::vector<std::string>& words,
                    bool ranked, const std::vector<std::string>* copies) {
  const Memory& m = h.memory->memory;
  w.beginObject();
  writeHeaderFields(w, m);
  w.member("mod_time", m.modTime);
  writeHitFields(w, h, words, ranked);
  writeMcpExtras(w, m, copies);
  w.endObject();
}

}  // namespace tolmere
