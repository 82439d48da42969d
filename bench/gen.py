#!/usr/bin/env python3
"""Deterministic benchmark data for tolmere.

  gen.py memories DIR COUNT      COUNT memory files (200-3,000 bytes each)
  gen.py journal DIR DATE COUNT  a journal day file and journal.log holding
                                 COUNT entries of DATE (YYYY-MM-DD)

The same seed gives the same files byte for byte, and the first N files of a
larger set are the files of the smaller one. About one file in forty carries
non-ASCII text (accents, Greek, CJK, an emoji, a dotted capital I).
"""
import json
import os
import random
import sys

SEED = 20261215

WORDS = """
time year people way day man thing woman life child world school state family
student group country problem hand part place case week company system program
question work government number night point home water room mother area money
story fact month lot right study book eye job word business issue side kind head
house service friend father power hour game line end member law car city
community name president team minute idea kid body information back parent face
others level office door health person art war history party result change
morning reason research girl guy moment air teacher force education foot boy age
policy process music market sense nation plan college interest death experience
effect use class control care field development role effort rate heart drug show
leader light voice wife police mind price report decision son view relationship
town road arm difference value building action model season society tax director
position player record paper space ground form event official matter center
couple site project activity star table need court oil situation cost industry
figure street image phone data picture practice piece land product doctor wall
patient worker news test movie north love support technology step baby computer
type attention film tree source organization hair window evidence population site
launch harbor deploy release review migrate cluster database index cache latency
budget roadmap sprint backlog ticket incident outage pipeline compiler parser
kernel socket thread buffer queue schedule meeting agenda deadline milestone
customer feedback survey design prototype sketch palette typography layout
garden recipe travel flight hotel museum concert novel poem chapter lecture
""".split()

VERBS = """
build check plan write read ship test fix review discuss prepare deliver measure
improve track explain compare choose remember share update move open close start
finish follow learn teach call visit cook walk run carry keep hold bring
""".split()

FILLER = "the a of and to in for with on at by from is was are were this that".split()

UNICODE = [
    "café", "naïve", "Zürich", "Straße", "crème brûlée", "東京", "日本語",
    "Ελληνικά", "İstanbul", "Ünïcödé", "señor", "façade", "😀", "Kelvin \u212a",
]

TYPES = ["user", "project", "feedback", "reference"]


def sentence(rng, unicode_rate):
    n = rng.randint(6, 16)
    out = []
    for i in range(n):
        r = rng.random()
        if r < 0.35:
            w = rng.choice(FILLER)
        elif r < 0.5:
            w = rng.choice(VERBS)
        elif r < unicode_rate + 0.5 and unicode_rate > 0:
            w = rng.choice(UNICODE)
        else:
            w = rng.choice(WORDS)
        out.append(w)
    out[0] = out[0][:1].upper() + out[0][1:]
    text = " ".join(out)
    if rng.random() < 0.2:
        cut = rng.randint(1, len(out) - 1)
        text = " ".join(out[:cut]) + ", " + " ".join(out[cut:])
    return text + rng.choice([".", ".", ".", "?", "!"])


def body(rng, target, unicode_rate):
    paragraphs = []
    size = 0
    while True:
        para = " ".join(sentence(rng, unicode_rate) for _ in range(rng.randint(2, 6)))
        if rng.random() < 0.25:
            para = "- " + para
        if size + len(para.encode()) + 2 > target and paragraphs:
            break
        paragraphs.append(para)
        size += len(para.encode()) + 2
    return "\n\n".join(paragraphs) + "\n"


def memory(rng, i):
    unicode_rate = 0.08 if i % 40 == 7 else 0.0
    topic = "-".join(rng.sample(WORDS, 2))
    name = f"note-{i:05d}-{topic}"
    description = sentence(rng, unicode_rate).rstrip(".?!")
    kind = rng.choice(TYPES)
    head = f"---\ndescription: {description}\ntype: {kind}\n---\n\n"
    total = rng.randint(200, 3000)
    target = max(40, total - len(head.encode()))
    text = head + body(rng, target, unicode_rate)
    while len(text.encode()) < 200:
        text += sentence(rng, unicode_rate) + "\n"
    raw = text.encode()
    if len(raw) > 3000:
        raw = raw[:3000]
        while raw and (raw[-1] & 0xC0) == 0x80:  # keep the cut on a character
            raw = raw[:-1]
        if raw and raw[-1] >= 0xC0:
            raw = raw[:-1]
    return name, raw


def write_memories(directory, count):
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(SEED)
    base = 1767225600  # 2026-01-01T00:00:00Z: fixed modification times
    for i in range(count):
        name, raw = memory(rng, i)
        path = os.path.join(directory, name + ".md")
        with open(path, "wb") as f:
            f.write(raw)
        os.utime(path, (base + i * 60, base + i * 60))


def write_journal(directory, date, count):
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(SEED + 1)
    day = [f"# Journal - {date}\n\n"]
    log = []
    for i in range(count):
        secs = i * 86399 // max(1, count)
        hms = f"{secs // 3600:02d}:{secs // 60 % 60:02d}:{secs % 60:02d}"
        entry = sentence(rng, 0.0)
        day.append(f"- **{hms}** [note] journal: {entry}\n")
        log.append(json.dumps({"timestamp": f"{date}T{hms}Z", "action": "note",
                               "target": "journal", "details": entry},
                              separators=(",", ":")) + "\n")
    with open(os.path.join(directory, f"{date}.md"), "w", encoding="utf-8") as f:
        f.write("".join(day))
    with open(os.path.join(directory, "journal.log"), "w", encoding="utf-8") as f:
        f.write("".join(log))


def main(argv):
    if len(argv) == 4 and argv[1] == "memories":
        write_memories(argv[2], int(argv[3]))
    elif len(argv) == 5 and argv[1] == "journal":
        write_journal(argv[2], argv[3], int(argv[4]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
