// Reads every "<name>.mcap" of a directory with @mcap/core (CRCs checked) and compares it with
// "<name>.expect.json": the channel "topic" exists; with "frames_written", the file's statistics
// and its messages count exactly that many and each channel of "channels" its own count; with
// "min_messages", the file is complete and its channel holds at least that many.
//   node recording_read.mjs <dir>
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { McapIndexedReader } from "@mcap/core";
import { loadDecompressHandlers } from "@mcap/support";

const dir = process.argv[2];
const decompressHandlers = await loadDecompressHandlers();
let failures = 0;
const fail = (file, what) => {
  failures++;
  console.error(`FAIL ${file}: ${what}`);
};

const files = readdirSync(dir).filter((f) => f.endsWith(".mcap")).sort();
if (files.length === 0) fail(dir, "no MCAP files");
for (const f of files) {
  const expect = JSON.parse(readFileSync(join(dir, f.replace(/\.mcap$/, ".expect.json")), "utf8"));
  const bytes = new Uint8Array(readFileSync(join(dir, f)));
  try {
    const readable = {
      size: async () => BigInt(bytes.length),
      read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
    };
    const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
    const byTopic = new Map([...reader.channelsById.values()].map((c) => [c.topic, c.id]));
    if (!byTopic.has(expect.topic)) fail(f, `no channel "${expect.topic}" in ${JSON.stringify([...byTopic.keys()])}`);
    const perChannel = new Map();
    let total = 0;
    for await (const m of reader.readMessages({ validateCrcs: true })) {
      total++;
      perChannel.set(m.channelId, (perChannel.get(m.channelId) ?? 0) + 1);
    }
    const onTopic = perChannel.get(byTopic.get(expect.topic)) ?? 0;
    if (expect.frames_written !== undefined) {
      if (total !== expect.frames_written) fail(f, `${total} messages, summary says ${expect.frames_written}`);
      if (reader.statistics?.messageCount !== BigInt(expect.frames_written)) {
        fail(f, `statistics count ${reader.statistics?.messageCount}`);
      }
      for (const [topic, n] of Object.entries(expect.channels)) {
        const got = perChannel.get(byTopic.get(topic)) ?? 0;
        if (got !== n) fail(f, `channel "${topic}" holds ${got}, summary says ${n}`);
      }
    }
    if (expect.min_messages !== undefined && onTopic < expect.min_messages) fail(f, `only ${onTopic} messages`);
    console.log(`checked ${f}: ${onTopic} messages on ${expect.topic}`);
  } catch (e) {
    fail(f, `reader error: ${e && e.stack ? e.stack : e}`);
  }
}
process.exit(failures ? 1 : 0);
