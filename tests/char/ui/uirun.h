// kvlmainscrn started from a shell in a detached 80x24 tmux session with
// its own install directory; the shell records its exit status and the
// terminal settings before and after.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "char/defs/reclayouts.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"

namespace uitest {

class Menu {
public:
    // `prefix` runs the program through another command (such as a change
    // of user); `args` follow the program's name; `program` replaces the
    // installed kvlmainscrn (a test's own screen opener).
    explicit Menu(qortest::InstallDir& inst, const std::string& args = "", const std::string& prefix = "",
                  const std::string& program = "")
        : inst_(inst) {
        const std::string d = inst.path();
        const std::string run = program.empty() ? inst.program("kvlmainscrn") : program;
        const std::string command = "stty -a > " + d + "/stty.before; " + prefix + run + args +
                                    " 2> " + d + "/stderr; echo $? > " + d + "/rc; stty -a > " + d + "/stty.after";
        tmux_ = std::make_unique<qortest::Tmux>(
            command, std::vector<std::string>{"Qorvane=" + d, "WINDIR=" + inst.window_dir(),
                                              "WINDOW=ascii"});
    }
    qortest::Tmux& t() { return *tmux_; }
    // The status the shell saw, once the program has ended.
    int status() {
        std::string rc;
        qortest::Tmux::wait_until([&] { return !(rc = qortest::read_file(inst_ / "stty.after")).empty(); });
        rc = qortest::read_file(inst_ / "rc");
        return rc.empty() ? -1 : std::stoi(rc);
    }
    std::string stty(const char* which) { return qortest::read_file(inst_ / (std::string("stty.") + which)); }
    bool shows(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return qortest::Tmux::wait_until([&] { return t().screen().find(text) != std::string::npos; }, timeout);
    }
    // Whether one of `texts` comes up: one wait for all, not one time-out
    // spent on each text that does not come.
    bool shows_any(const std::vector<std::string>& texts) {
        return qortest::Tmux::wait_until([&] {
            const std::string screen = t().screen();
            return std::any_of(texts.begin(), texts.end(),
                               [&](const std::string& text) { return screen.find(text) != std::string::npos; });
        });
    }
    bool gone(const std::string& text) {
        return qortest::Tmux::wait_until([&] { return t().screen().find(text) == std::string::npos; });
    }

private:
    qortest::InstallDir& inst_;
    std::unique_ptr<qortest::Tmux> tmux_;
};

// A connection of the test's own to the database of an install directory.
struct Db {
    int sock = -1;
    explicit Db(const qortest::InstallDir& inst) { EXPECT_EQ(kvldb_open_database((inst / "db").c_str(), &sock), 0); }
    ~Db() {
        if (sock >= 0) (void)kvldb_close(sock);
        dbtest::reap_servers();
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    // Every record of a type through an index, in index order.
    std::vector<std::vector<std::uint8_t>> all(int type, int version, int index, std::size_t size) {
        std::vector<std::uint8_t> cond(5, 0);
        cond[0] = 3;
        qor::layout::store<std::uint16_t>(&cond[1], static_cast<std::uint16_t>(index));
        std::vector<std::vector<std::uint8_t>> out;
        EXPECT_EQ(dbtest::fetch_all(sock, type, version, cond, size, out), 0);
        return out;
    }
    // The stored backup switch values: code -> values in order.
    std::map<std::int32_t, std::vector<std::string>> backup_switches() {
        namespace sr = qor::defs::switchrec;
        std::map<std::int32_t, std::vector<std::string>> out;
        for (const auto& s : all(qor::defs::kBackupSwitchType, 0, qor::defs::kBackupSwitchIndex, sr::kSize))
            out[sr::code.get(s.data())].push_back(sr::value.str(s.data()));
        return out;
    }
    std::vector<std::uint8_t> admin() {
        namespace a = qor::db::rec::admin;
        auto recs = all(a::kType, a::kVersion, a::kIndex, a::kSize);
        return recs.empty() ? std::vector<std::uint8_t>{} : recs.front();
    }
};

// A user who is not root and in no group of the classes.
inline constexpr const char* kOtherUser = "setpriv --reuid=65534 --regid=0 --clear-groups ";

// Every class's group becomes one the other user is not in, and the
// install directory theirs too (the database's segment is the root group's,
// which the user keeps); `modes` sets a class's mode.
inline void share_with_other_user(dbtest::InServiceDb& db, const std::vector<std::pair<int, std::int32_t>>& modes) {
    db.inst.open_to_every_user();
    {
        Db c(db.inst);
        auto rec = c.admin();
        ASSERT_EQ(rec.size(), qor::db::rec::admin::kSize);
        for (int k = qor::db::rec::admin::kFirstClass; k <= qor::db::rec::admin::kLastClass; ++k) qor::db::rec::admin::group(k).set(rec.data(), "nogroup");
        for (const auto& [k, mode] : modes) qor::db::rec::admin::mode(k).set(rec.data(), mode);
        ASSERT_EQ(kvldb_modify_record(c.sock, qor::db::rec::admin::kType, qor::db::rec::admin::kVersion, qor::db::rec::admin::kIndex, rec.data(), 4,
                                      rec.data(), static_cast<int>(rec.size())),
                  0);
    }
    for (const std::string& p : {db.inst.path(), db.inst / "log", db.inst / "db"})
        ASSERT_EQ(chmod(p.c_str(), 0777), 0) << p;
}

// A box on the screen, found by the title in its top border, that is
// `height` rows high: every row down to its bottom border must show the
// border at both edges, so nothing is drawn over it or cut off at the
// screen's edge.  Empty when it is whole, else what breaks it.
inline std::string broken_border(const std::vector<std::string>& rows, const std::string& title, std::size_t height) {
    for (std::size_t top = 0; top < rows.size(); ++top) {
        const std::size_t at = rows[top].find("-" + title + "-");
        if (at == std::string::npos) continue;
        const std::size_t left = rows[top].rfind('+', at), right = rows[top].find('+', at);
        if (left == std::string::npos || right == std::string::npos) return "a corner is missing: " + rows[top];
        std::string broken;
        if (top + height > rows.size()) broken = "the box runs off the screen\n";
        for (std::size_t r = top + 1; r < top + height && r < rows.size(); ++r) {
            const std::string& row = rows[r];
            auto edge = [&row](std::size_t c) { return c < row.size() && (row[c] == '|' || row[c] == '+'); };
            if (!edge(left) || !edge(right)) broken += row + "\n";
        }
        return broken;
    }
    return "no box titled " + title;
}

// The administration screen from the main menu.
inline void open_admin(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("a");
    ASSERT_TRUE(m.shows("Date order:")) << m.t().screen();
}

inline std::string this_host() {
    char h[64] = {};
    (void)gethostname(h, sizeof h - 1);
    std::string s(h);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A screen from the administration screen's Edit menu.
inline void open_from_admin(Menu& m, const std::string& letter, const std::string& title) {
    m.t().type("e");
    ASSERT_TRUE(m.shows("|Privileges  |")) << m.t().screen();
    m.t().type(letter);
    ASSERT_TRUE(m.shows("-" + title + "-")) << m.t().screen();
}

// Replaces the text of the focused two-character field (its cursor on the
// first character) with `two`; Backspace at the first character deletes the
// character under the cursor.
inline void retype_pair(Menu& m, const std::string& two) {
    m.t().keys({"BSpace", "BSpace"});
    m.t().type(two);
}

// Waits for a box's text, closes the box with Enter and waits for it to go.
inline void acknowledge(Menu& m, const std::string& text) {
    ASSERT_TRUE(m.shows(text)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(text)) << m.t().screen();
}

inline void file_menu(Menu& m, const std::string& letter) {
    m.t().type("f");
    ASSERT_TRUE(m.shows("|Quit")) << m.t().screen();
    m.t().type(letter);
}

// A device record written through the client library, of the given type.
inline void add_device(const qortest::InstallDir& inst, const std::string& name, std::int32_t type) {
    namespace dev = qor::db::rec::device;
    Db c(inst);
    std::vector<std::uint8_t> d(dev::kSize, 0);
    dev::type.set(d.data(), type);
    dev::name.set(d.data(), name);
    dev::path.set(d.data(), "/dev/" + name);
    dev::host.set(d.data(), this_host());
    ASSERT_EQ(kvldb_write_record(c.sock, dev::kType, dev::kVersion, d.data(), static_cast<int>(d.size())), 0);
}

// A digit choice of the save dialog: a printable key opens the choices at
// the first whose text begins with it, and Down moves on (the digits 0 1 4
// 5 6 7 in order).
struct Digit {
    const char* first;
    int downs;
};
inline constexpr Digit kRwx{"r", 3}, kRx{"r", 1}, kNothing{"-", 0};

inline void choose_digit(Menu& m, Digit d) {
    m.t().type(d.first);
    for (int i = 0; i < d.downs; ++i) m.t().keys({"Down"});
    m.t().keys({"Enter"});
}

// Save as from the editor: the name, then owner, owner digit, group, group
// digit and other digit.
inline void save_as(Menu& m, const std::string& name, Digit owner, Digit group, Digit other) {
    ASSERT_TRUE(m.shows("Save the definition as")) << m.t().screen();
    for (int i = 0; i < 31; ++i) m.t().keys({"BSpace"});  // the name it has
    m.t().type(name);
    m.t().keys({"Tab", "Tab"});
    choose_digit(m, owner);
    m.t().keys({"Tab", "Tab"});
    choose_digit(m, group);
    m.t().keys({"Tab"});
    choose_digit(m, other);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Save the definition as")) << m.t().screen();
}

// A row of the backup definition list: name, last run, owner and group,
// rights.
inline std::string listed(const std::string& name, const std::string& last, const std::string& owner,
                          const std::string& rights) {
    auto pad = [](std::string s, std::size_t n) {
        s.resize(n, ' ');
        return s;
    };
    return pad(name, 30) + pad(last, 20) + pad(owner, 15) + rights;
}

// A message box read and closed.
inline void dismiss_box(Menu& m, const std::string& box) {
    ASSERT_TRUE(m.shows(box)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(box)) << m.t().screen();
}

// The definition editor's Save as under `name`, with the digits as they are.
inline void save_editor_as(Menu& m, const std::string& name) {
    m.t().type("fa");
    ASSERT_TRUE(m.shows("Save the definition as")) << m.t().screen();
    for (int i = 0; i < 31; ++i) m.t().keys({"BSpace"});  // the name it has
    m.t().type(name);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Save the definition as")) << m.t().screen();
}

}  // namespace uitest
