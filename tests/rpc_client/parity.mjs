// One client, written with a real library of the protocol, run once against
// the reference server and once against pellago-cli: it prints what it saw
// as JSON lines with the values that differ by nature (handles, the
// version, timings) left out, and the test compares the two outputs.
//   node parity.mjs PORT SECRET BASE_URL SAVE_DIR
import Aria2 from "aria2";

const [port, secret, base, dir] = process.argv.slice(2);
const aria2 = new Aria2({ host: "127.0.0.1", port: Number(port), secure: false, secret, path: "/jsonrpc" });
const wrong = new Aria2({ host: "127.0.0.1", port: Number(port), secure: false, secret: secret + "x", path: "/jsonrpc" });
const seen = [];
const say = (what, value) => console.log(JSON.stringify({ what, value }));
const errorOf = async (promise) => {
  try {
    await promise;
    return "no error";
  } catch (e) {
    return { code: e.code };
  }
};
const deadline = 120000;
// Waits for a notification about `gid` of `name`, or fails the run.
const events = [];
const waiters = [];
for (const name of ["onDownloadStart", "onDownloadPause", "onDownloadStop", "onDownloadComplete", "onDownloadError"])
  aria2.on(name, ([{ gid }]) => {
    events.push({ name, gid });
    for (const w of waiters.splice(0)) w();
  });
async function notified(name, gid) {
  const end = Date.now() + deadline;
  while (!events.some((e) => e.name === name && e.gid === gid)) {
    if (Date.now() > end) throw new Error(`no ${name} for ${gid}`);
    await new Promise((resolve) => {
      waiters.push(resolve);
      setTimeout(resolve, 1000);
    });
  }
  return true;
}
async function statusBecomes(gid, wanted) {
  const end = Date.now() + deadline;
  for (;;) {
    const { status } = await aria2.call("tellStatus", gid, ["status"]);
    if (wanted.includes(status) || Date.now() > end) return status;
    await new Promise((r) => setTimeout(r, 200));
  }
}
const isGid = (g) => /^[0-9a-f]{16}$/.test(g);

await aria2.open();
const version = await aria2.call("getVersion");
say("getVersion", { version: typeof version.version, features: Array.isArray(version.enabledFeatures) });
const methods = await aria2.listMethods();
say("listMethods has the subset", ["addUri", "remove", "forceRemove", "pause", "unpause", "pauseAll", "unpauseAll",
  "tellStatus", "tellActive", "tellWaiting", "tellStopped", "getFiles", "getPeers", "getUris", "getGlobalStat",
  "changeOption", "changeGlobalOption", "getVersion"].filter((m) => !methods.includes(m)));

// A slow download to pause, resume and remove; a small one to complete.
const slow = await aria2.call("addUri", [base + "/slow/big.bin"], { dir, out: "big.bin" });
say("addUri gives a handle", isGid(slow));
say("status of a new download", await statusBecomes(slow, ["active"]));
say("onDownloadStart", await notified("onDownloadStart", slow));
const shape = await aria2.call("tellStatus", slow);
say("tellStatus keys", ["gid", "status", "totalLength", "completedLength", "uploadLength", "downloadSpeed",
  "uploadSpeed", "connections", "dir", "files"].filter((k) => typeof shape[k] === "undefined"));
say("tellStatus filtered", Object.keys(await aria2.call("tellStatus", slow, ["gid", "dir"])).sort());
say("tellStatus dir", (await aria2.call("tellStatus", slow, ["dir"])).dir === dir);
say("tellActive has it", (await aria2.call("tellActive", ["gid"])).some((t) => t.gid === slow));
say("getUris", await aria2.call("getUris", slow));
const files = await aria2.call("getFiles", slow);
say("getFiles", files.map((f) => ({ index: f.index, path: f.path === dir + "/big.bin", selected: f.selected, uris: f.uris.length > 0 })));
say("getPeers of a URL download", await aria2.call("getPeers", slow));
say("changeOption", await aria2.call("changeOption", slow, { "max-download-limit": "0" }));
say("changeGlobalOption", await aria2.call("changeGlobalOption", { "max-overall-download-limit": "0" }));
const stat = await aria2.call("getGlobalStat");
say("getGlobalStat", { keys: Object.keys(stat).filter((k) => k !== "numStoppedTotal").sort(), active: stat.numActive });

say("pause", (await aria2.call("pause", slow)) === slow);
say("onDownloadPause", await notified("onDownloadPause", slow));
say("status when paused", await statusBecomes(slow, ["paused"]));
say("tellWaiting has it", (await aria2.call("tellWaiting", 0, 10, ["gid", "status"])).filter((t) => t.gid === slow).map((t) => t.status));
say("pause again", await errorOf(aria2.call("pause", slow)));
say("unpause", (await aria2.call("unpause", slow)) === slow);
say("status when resumed", await statusBecomes(slow, ["active"]));
say("unpause again", await errorOf(aria2.call("unpause", slow)));

const small = await aria2.call("addUri", [base + "/small.bin"], { dir });
say("onDownloadComplete", await notified("onDownloadComplete", small));
const done = await aria2.call("tellStatus", small, ["status", "totalLength", "completedLength", "errorCode"]);
say("completed", done);
say("tellStopped has it", (await aria2.call("tellStopped", 0, 10, ["gid", "status"])).filter((t) => t.gid === small).map((t) => t.status));

say("remove", (await aria2.call("remove", slow)) === slow);
say("onDownloadStop", await notified("onDownloadStop", slow));
say("status when removed", await statusBecomes(slow, ["removed"]));

const bogus = "0123456789abcdef";
say("tellStatus of an unknown handle", await errorOf(aria2.call("tellStatus", bogus)));
say("pause of an unknown handle", await errorOf(aria2.call("pause", bogus)));
say("remove of an unknown handle", await errorOf(aria2.call("remove", bogus)));
say("unknown method", await errorOf(aria2.call("noSuchMethod")));
say("wrong secret", await errorOf(wrong.call("getGlobalStat")));
say("wrong secret adds nothing", await errorOf(wrong.call("addUri", [base + "/small.bin"], { dir })));
const batch = await aria2.batch([["getVersion"], ["tellStatus", bogus]]);
say("batch", await Promise.all(batch.map((p) => p.then(() => "ok", (e) => e.code))));
say("multicall", (await aria2.multicall([["getGlobalStat"], ["getVersion"]])).length);
say("pauseAll", await aria2.call("pauseAll"));
say("unpauseAll", await aria2.call("unpauseAll"));
await aria2.close();
