// Reads every "<name>.mcap" of a directory with @mcap/core (decompression from @mcap/support),
// CRCs checked, and compares it with "<name>.expect.json" beside it:
//   complete files: magic at both ends; the indexed reader (summary, statistics, chunk indexes,
//     metadata) and the streaming reader both give exactly the expected messages;
//   "cut": the file cut at every chunk boundary (+-1) and at 200 random offsets gives the
//     streaming reader exactly the messages of the chunks that end before the cut;
//   incomplete files (a killed writer): the streaming reader gives exactly the expected messages.
//   node mcap_read.mjs <dir>
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { loadDecompressHandlers } from "@mcap/support";

const MAGIC = [0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a];
const dir = process.argv[2];
const decompressHandlers = await loadDecompressHandlers();
let failures = 0;

function fail(file, what) {
  failures++;
  console.error(`FAIL ${file}: ${what}`);
}

function msgKey(m) {
  return JSON.stringify([m.channelId, m.sequence, m.logTime.toString(), m.publishTime.toString(),
    new TextDecoder().decode(m.data)]);
}
const expectKey = (e) => JSON.stringify(e);

// The expected messages ([channel, sequence, log time, publish time, data text]) in the form a
// read gives them, made once per file: a file's cuts compare over a thousand reads with them, and
// building a text of every message read was most of the test's time.
function expectedMessages(list) {
  const utf8 = new TextEncoder();
  return list.map((e) => ({
    channelId: e[0], sequence: e[1], logTime: BigInt(e[2]), publishTime: BigInt(e[3]), data: utf8.encode(e[4]), raw: e,
  }));
}

function sameMessage(m, e) {
  if (m.channelId !== e.channelId || m.sequence !== e.sequence || m.logTime !== e.logTime ||
      m.publishTime !== e.publishTime || m.data.length !== e.data.length) {
    return false;
  }
  for (let i = 0; i < e.data.length; i++) if (m.data[i] !== e.data[i]) return false;
  return true;
}

// `got` against the first `count` of `want` (expectedMessages), every field and byte.
function compareMessages(file, label, got, want, count = want.length) {
  if (got.length !== count) {
    fail(file, `${label}: ${got.length} messages, expected ${count}`);
    return;
  }
  for (let i = 0; i < count; i++) {
    if (!sameMessage(got[i], want[i])) {
      fail(file, `${label}: message ${i} is ${msgKey(got[i])}, expected ${expectKey(want[i].raw)}`);
      return;
    }
  }
}

// Streaming read; a truncated tail is where the reader stops, never an error.
function streamMessages(bytes) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  reader.append(bytes);
  const messages = [];
  for (let rec; (rec = reader.nextRecord()) !== undefined;) {
    if (rec.type === "Message") messages.push(rec);
  }
  return { messages, done: reader.done() };
}

function hasMagic(bytes, at) {
  return MAGIC.every((b, i) => bytes[at + i] === b);
}

// Deterministic offsets.
function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

async function checkComplete(file, bytes, expect) {
  if (!hasMagic(bytes, 0) || !hasMagic(bytes, bytes.length - 8)) fail(file, "magic missing at start or end");
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const topics = [...reader.channelsById.values()].sort((a, b) => a.id - b.id).map((c) => c.topic);
  if (JSON.stringify(topics) !== JSON.stringify(expect.topics)) fail(file, `topics ${JSON.stringify(topics)}`);
  for (const c of reader.channelsById.values()) {
    if (c.messageEncoding !== "json") fail(file, `channel ${c.id} encoding ${c.messageEncoding}`);
    const s = reader.schemasById.get(c.schemaId);
    if (!s || s.encoding !== "jsonschema") fail(file, `channel ${c.id} has no jsonschema schema`);
  }
  for (const ci of reader.chunkIndexes) {
    if (ci.compression !== expect.compression) fail(file, `chunk compression "${ci.compression}"`);
  }
  if (reader.chunkIndexes.length < expect.min_chunks) fail(file, `${reader.chunkIndexes.length} chunks`);
  const got = [];
  for await (const m of reader.readMessages({ validateCrcs: true })) got.push(m);
  got.sort((a, b) => a.sequence - b.sequence);
  const want = expectedMessages(expect.messages);
  compareMessages(file, "indexed", got, want);

  const st = reader.statistics;
  if (!st) {
    fail(file, "no statistics");
  } else {
    if (st.messageCount !== BigInt(expect.messages.length)) fail(file, `statistics count ${st.messageCount}`);
    const perChannel = new Map();
    for (const m of expect.messages) perChannel.set(m[0], (perChannel.get(m[0]) ?? 0n) + 1n);
    let sum = 0n;
    for (const [id, n] of st.channelMessageCounts) {
      sum += n;
      if ((perChannel.get(id) ?? 0n) !== n) fail(file, `channel ${id} count ${n}`);
    }
    if (sum !== st.messageCount) fail(file, "channel counts do not add up");
    if (st.chunkCount !== reader.chunkIndexes.length) fail(file, "chunk count");
  }
  for (const [name, entries] of Object.entries(expect.metadata)) {
    const found = [];
    for await (const md of reader.readMetadata({ name })) found.push(md);
    if (found.length !== 1) {
      fail(file, `metadata ${name}: ${found.length} records`);
      continue;
    }
    const keys = [...found[0].metadata.keys()];
    if (JSON.stringify(keys) !== JSON.stringify(Object.keys(entries).sort())) fail(file, `metadata keys ${keys}`);
    for (const [k, v] of Object.entries(entries)) {
      if (found[0].metadata.get(k) !== v) fail(file, `metadata ${name}.${k}`);
    }
  }

  const streamed = streamMessages(bytes);
  if (!streamed.done) fail(file, "streaming reader did not reach the end");
  compareMessages(file, "streamed", streamed.messages, want);

  if (expect.cut) {
    // Messages of the chunks that end at or before each offset.
    const chunks = [...reader.chunkIndexes].sort((a, b) => Number(a.chunkStartOffset - b.chunkStartOffset));
    const seqsByChunk = [];
    for (const ci of chunks) {
      const seqs = [];
      for await (const m of reader.readMessages({ startTime: ci.messageStartTime, endTime: ci.messageEndTime })) {
        seqs.push(m.sequence);
      }
      seqsByChunk.push(seqs);
    }
    const ends = chunks.map((ci) => Number(ci.chunkStartOffset + ci.chunkLength));
    const offsets = new Set();
    for (const ci of chunks) {
      const s = Number(ci.chunkStartOffset);
      const e = Number(ci.chunkStartOffset + ci.chunkLength);
      const m = e + Number(ci.messageIndexLength);
      for (const o of [s - 1, s, s + 1, e - 1, e, e + 1, m - 1, m, m + 1]) offsets.add(o);
    }
    const rand = mulberry32(0x5eed);
    for (let i = 0; i < 200; i++) offsets.add(Math.floor(rand() * bytes.length));
    for (const cut of offsets) {
      if (cut < 0 || cut > bytes.length) continue;
      const { messages } = streamMessages(bytes.subarray(0, cut));
      let whole = 0;
      for (let k = 0; k < chunks.length; k++) if (ends[k] <= cut) whole += seqsByChunk[k].length;
      compareMessages(file, `cut at ${cut}`, messages, want, whole);
    }
  }
}

const files = readdirSync(dir).filter((f) => f.endsWith(".mcap")).sort();
if (files.length === 0) fail(dir, "no MCAP files");
for (const f of files) {
  const path = join(dir, f);
  let expect;
  try {
    expect = JSON.parse(readFileSync(path.replace(/\.mcap$/, ".expect.json"), "utf8"));
  } catch (e) {
    fail(f, `no expectation: ${e}`);
    continue;
  }
  const bytes = new Uint8Array(readFileSync(path));
  try {
    if (expect.complete) {
      await checkComplete(f, bytes, expect);
    } else {
      if (!hasMagic(bytes, 0)) fail(f, "magic missing at start");
      compareMessages(f, "streamed", streamMessages(bytes).messages, expectedMessages(expect.messages));
    }
  } catch (e) {
    fail(f, `reader error: ${e && e.stack ? e.stack : e}`);
  }
  console.log(`checked ${f}`);
}
process.exit(failures ? 1 : 0);
