/*
 * Turns the words of a command line into what a run needs from them: parsed templates, a masked
 * line for the log and an argument vector for another host. Template words are split first, and
 * only the complete list goes to the parser. The logged line is built from the words shown_words
 * has masked, so the masking is done in one place.
 */
#include "engine/cmdline.h"

#include <algorithm>

#include "common/catalog.h"
#include "engine/words.h"

namespace qor::dump {

int collect_templates(std::span<const std::string> args, std::vector<std::string>& words, Templates& templates,
                      sw::ErrorQueue& q) {
    words.clear();
    for (const auto& arg : args)
        for (auto& w : split_words(arg)) {
            if (w[0] == '!') {
                const std::string file = w.substr(1);
                int r = get_temp(file, words);
                // A negative result ends the collection: the message is chosen by the code, the
                // words gathered so far are dropped and parse is not reached.
                if (r >= 0) continue;
                if (r == -1) q.message(352, 197, {file});
                else if (r == -2) q.message(352, 209, {file});
                else if (r == -3) q.message(352, 210, {file});
                else q.message(352, 63, {});
                words.clear();
                return 0;
            }
            if (words.size() >= max_template_words) {
                q.message(352, 63, {});
                words.clear();
                return 0;
            }
            words.push_back(w);
        }
    // A parse error is only queued. The word count is returned all the same, so a caller has to
    // look at the queue to notice it.
    switch (templates.parse(words)) {
    case 0: break;
    case tmpl_too_deep: q.message(162, 62, {}); break;
    case tmpl_bad_hash: q.message(164, 64, {}); break;
    case tmpl_too_many: q.message(163, 63, {}); break;
    case tmpl_bad_backslash: q.message(337, 181, {}); break;
    case tmpl_empty_component: q.message(329, 173, {}); break;
    default: break;
    }
    return static_cast<int>(words.size());
}

std::vector<std::string> shown_words(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    bool key_next = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string shown = argv[i];
        if (shown.rfind("-encrypt ", 0) == 0 || shown.rfind("-C ", 0) == 0)
            shown = shown.substr(0, shown.find(' ')) + " ********";
        // DES and native are cipher keywords, not keys, so they are shown and key_next stays set
        // for the word behind them: "-encrypt DES abc" becomes "-encrypt DES ********".
        if (key_next && shown != "DES" && shown != "native") {
            // The key of -encrypt never reaches a log, a screen or an index.
            if (!shown.empty() && shown[0] != '-' && shown[0] != '/') shown = "********";
            key_next = false;
        }
        if (argv[i] == "-encrypt" || argv[i] == "-C") key_next = true;
        out.push_back(std::move(shown));
    }
    return out;
}

std::string command_line_text(const std::vector<std::string>& argv, bool tapecopy) {
    int text_code = 0;
    std::string text = msg ? msgretrievemessage(msg, 48, &text_code, msgargs) : std::string("Command line:");
    text += " ";
    text += tapecopy ? std::string("qortapecopy") : (argv.empty() ? std::string() : argv[0]);
    std::size_t running = text.size();
    const std::vector<std::string> shown = shown_words(argv);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // shown[i] belongs to argv[i + 1], because shown_words leaves out the program word. The
        // limit is counted with the unmasked lengths.
        running += argv[i + 1].size() + 1;
        if (running >= 32767) break;
        text += " " + shown[i];
    }
    return text;
}

std::vector<std::string> handover_words(std::string_view personality, std::string_view host, std::int32_t mainpid,
                                        bool no_kill, const std::vector<std::string>& argv, std::size_t device_index,
                                        const std::vector<std::size_t>& not_handed_over,
                                        const std::vector<std::string>& templates, const std::string& dirname) {
    const std::size_t upto = std::min(device_index, argv.size() ? argv.size() - 1 : 0);
    // An upper bound: 8 fixed words, the templates, and the arguments counted before the
    // exclusions are taken off.
    if (templates.size() + (device_index + 1) + 8 > 512) return {};
    std::vector<std::string> v{"rqorio",
                               std::string(personality),
                               std::string(host),
                               std::to_string(mainpid),
                               no_kill ? "ik" : "ok",
                               argv.empty() ? std::string() : argv[0],
                               "-p",
                               dirname};
    for (std::size_t i = 1; i <= upto; ++i)
        if (std::find(not_handed_over.begin(), not_handed_over.end(), i) == not_handed_over.end()) v.push_back(argv[i]);
    for (auto& w : templates) v.push_back(w);
    return v;
}

}  // namespace qor::dump
