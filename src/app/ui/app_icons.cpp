/*
 * Supplies the program's icons. Each one comes from the desktop theme when the theme has that
 * name, and otherwise from the bundled SVGs under :/icons/. Every bundled path is built only after
 * EnsureUiResources has registered the resources, once. State icons are built once and indexed by
 * StateImage.
 */
#include "app_icons.h"

#include <array>

// The resources live in a static library; nothing references them, so the
// linker would drop their registration without this call.
static void InitUiResources() { Q_INIT_RESOURCE(pellago); }

namespace pellago {

void EnsureUiResources() {
    // A function-local static initializer runs once and is thread-safe, however many icons call
    // this.
    static const bool done = (InitUiResources(), true);
    (void)done;
}

namespace {

QIcon Bundled(const char* name) {
    EnsureUiResources();
    return QIcon(u":/icons/"_qs + QLatin1String(name) + u".svg"_qs);
}

}  // namespace

QIcon StateIcon(int index) {
    // In StateImage order.
    static const std::array<QIcon, kStateImageCount> icons = {
        Bundled("state-new"),     Bundled("state-completed"), Bundled("state-starting"),   Bundled("state-error"),
        Bundled("state-stopped"), Bundled("state-seeding"),   Bundled("state-downloading"),
        Bundled("state-queued"),
    };
    // Numbers out of range, e.g. -1 or 8, give a null QIcon instead of reading past the array.
    return index >= 0 && index < static_cast<int>(icons.size()) ? icons[static_cast<size_t>(index)] : QIcon();
}

QIcon ToolbarIcon(ToolIcon which) {
    switch (which) {
    case ToolIcon::kCreate: return QIcon::fromTheme(u"list-add"_qs, Bundled("action-create"));
    case ToolIcon::kStart: return QIcon::fromTheme(u"media-playback-start"_qs, Bundled("action-start"));
    case ToolIcon::kStop: return QIcon::fromTheme(u"media-playback-pause"_qs, Bundled("action-stop"));
    case ToolIcon::kDelete: return QIcon::fromTheme(u"edit-delete"_qs, Bundled("action-delete"));
    case ToolIcon::kPlay: return QIcon::fromTheme(u"applications-multimedia"_qs, Bundled("action-play"));
    case ToolIcon::kSettings: return QIcon::fromTheme(u"preferences-system"_qs, Bundled("action-settings"));
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it gives a null
    // icon.
    return {};
}

QIcon ApplicationIcon() { return QIcon::fromTheme(u"pellago"_qs, Bundled("pellago")); }

QIcon ActiveTrayIcon() { return Bundled("pellago-active"); }

QIcon TorrentFileIcon() { return Bundled("file-torrent"); }

QIcon GenericFileIcon() { return QIcon::fromTheme(u"text-x-generic"_qs, Bundled("file-generic")); }

}  // namespace pellago
