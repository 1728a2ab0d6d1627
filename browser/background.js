// Pellago's two context-menu entries: the link under the cursor, or every
// link and image of the page, handed to the program through its native
// host (org.pellago.browser_host), which answers once the user has closed
// Pellago's dialog. Nothing else happens here.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "org.pellago.browser_host";

function createMenus() {
  api.contextMenus.removeAll(() => {
    api.contextMenus.create({ id: "pellago-link", title: "Download with Pellago", contexts: ["link"] });
    api.contextMenus.create({ id: "pellago-all", title: "Download all links with Pellago", contexts: ["page"] });
  });
}
api.runtime.onInstalled.addListener(createMenus);
api.runtime.onStartup.addListener(createMenus);

// The cookies the browser would send with a request to this address.
async function cookiesFor(url) {
  const cookies = await api.cookies.getAll({ url });
  return cookies.map((cookie) => `${cookie.name}=${cookie.value}`).join("; ");
}

function send(url, referer, cookie) {
  return api.runtime.sendNativeMessage(HOST, { url, referer, cookie, requestData: "", method: 0 });
}

// Runs in the page: the href of every link, then the src of every image.
function collectLinks() {
  const links = Array.from(document.links, (link) => link.href);
  const images = Array.from(document.images, (image) => image.src);
  return links.concat(images).join("\n");
}

// Resolves to the host's answer: {result: 0} confirmed, {result: 1} not,
// {error: "..."}; undefined when the host could not be reached. Errors are
// swallowed: a menu entry has nobody to tell.
async function onMenuClick(info, tab) {
  try {
    if (info.menuItemId === "pellago-link") {
      const page = info.frameUrl || info.pageUrl || "";
      return await send(info.linkUrl, page, await cookiesFor(info.linkUrl));
    }
    if (info.menuItemId === "pellago-all") {
      const [frame] = await api.scripting.executeScript({ target: { tabId: tab.id }, func: collectLinks });
      const page = tab.url || info.pageUrl || "";
      return await send(frame.result, page, await cookiesFor(page));
    }
  } catch (error) {
    console.warn("Pellago:", error);
  }
  return undefined;
}
api.contextMenus.onClicked.addListener(onMenuClick);
