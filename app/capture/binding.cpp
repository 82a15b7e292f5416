#include "app/capture/binding.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "app/error.h"

namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The UTMI names of single receive-interface signals.
struct Alias {
    const char* utmi;
    const char* name;
};
constexpr Alias ALIASES[] = {
    {"RXACTIVE", "RXACT"}, {"RXVALID", "RXVAL"}, {"RXVALIDH", "VALIDH"},
    {"RXERROR", "RXERR"},  {"TXREADY", "TXRDY"},
};

// Groups of registered signals that a vector can bind as a whole: the members are the
// registered names of the prefix followed by a decimal bit number.
struct Group {
    const char* prefix;
    const char* vectors[3];  // names of a vector that binds the whole group
};
constexpr Group GROUPS[] = {
    {"DAT", {"DAT", "DATA", "DATAOUT"}},
    {"LSTATE", {"LSTATE", "LINESTATE", nullptr}},
};

// The signals that read 0 when the dump lacks them. PID is derived instead; any other
// registered signal must be found.
constexpr const char* OPTIONAL_SIGNALS[] = {"RXERR", "LSTATE0", "LSTATE1", "TXRDY", "VALIDH"};

bool Contains(const auto& list, std::string_view name) {
    for (const char* entry : list) {
        if (entry != nullptr && name == entry)
            return true;
    }
    return false;
}

bool IsValueVar(const VcdVar& var) {
    return var.type != "real" && var.type != "realtime" && var.type != "string";
}

// The declared bit numbers of a variable: its range, or [width-1:0] without one.
std::int64_t MsbOf(const VcdVar& var) {
    return var.hasRange ? var.msb : static_cast<std::int64_t>(var.width) - 1;
}
std::int64_t LsbOf(const VcdVar& var) {
    return var.hasRange ? var.lsb : 0;
}
bool Covers(const VcdVar& var, std::int64_t index) {
    const std::int64_t lo = std::min(MsbOf(var), LsbOf(var));
    const std::int64_t hi = std::max(MsbOf(var), LsbOf(var));
    return index >= lo && index <= hi;
}
// The value position (0 = rightmost character) of declared bit index; the leftmost character
// is the msb side of the range.
std::uint32_t PosOf(const VcdVar& var, std::int64_t index) {
    const std::int64_t lsb = LsbOf(var);
    return static_cast<std::uint32_t>(MsbOf(var) >= lsb ? index - lsb : lsb - index);
}
std::int64_t IndexOf(const VcdVar& var, std::uint32_t pos) {
    const std::int64_t lsb = LsbOf(var);
    return MsbOf(var) >= lsb ? lsb + pos : lsb - pos;
}
std::string BitName(const VcdVar& var, std::uint32_t pos) {
    if (var.width == 1 && !var.hasRange)
        return var.FullName();
    const std::string base = var.scope.empty() ? var.name : var.scope + "." + var.name;
    return base + "[" + std::to_string(IndexOf(var, pos)) + "]";
}

// A signal of the dump as a --map or --clock gives it: a name, with or without its scope, and
// an optional bit or part select.
struct Selector {
    std::string  text;
    std::string  name;  // upper case
    bool         select = false;
    std::int64_t first = 0, last = 0;  // [first:last], or [first] with first == last
};

bool ParseIndex(std::string_view text, std::int64_t& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec]  = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

Selector ParseSelector(const std::string& text) {
    Selector selector;
    selector.text          = text;
    std::string       name = text;
    const std::size_t open = text.rfind('[');
    if (open != std::string::npos && open > 0 && text.back() == ']') {
        const std::string_view inside(text.data() + open + 1, text.size() - open - 2);
        const std::size_t      colon = inside.find(':');
        std::int64_t           a = 0, b = 0;
        bool                   ok = false;
        if (colon == std::string_view::npos) {
            ok = ParseIndex(inside, a);
            b  = a;
        } else {
            ok = ParseIndex(inside.substr(0, colon), a) && ParseIndex(inside.substr(colon + 1), b);
        }
        if (ok) {
            selector.select = true;
            selector.first  = a;
            selector.last   = b;
            name            = text.substr(0, open);
        }
    }
    // Blanks before the select, as in "DataOut [3]", are allowed.
    while (!name.empty() && name.back() == ' ') name.pop_back();
    selector.name = Upper(name);
    return selector;
}

// A run of bits of one variable, listed from the least significant selected bit up.
struct Match {
    const VcdVar*              var   = nullptr;
    std::uint64_t              width = 0;  // bits selected
    std::vector<std::uint32_t> positions;  // filled only up to MAX_SELECT bits: no group is wider
};
constexpr std::uint64_t MAX_SELECT = 64;

class Binder {
public:
    Binder(const std::vector<VcdVar>& vars, const std::vector<std::string>& registered,
           const CaptureOptions& options)
        : vars_(vars), options_(options) {
        for (const std::string& full : registered) {
            std::string name = full;
            if (name.size() >= 2 && name.front() == '<' && name.back() == '>') {
                name = name.substr(1, name.size() - 2);
            }
            names_.push_back(name);
            index_[Upper(name)] = static_cast<int>(names_.size()) - 1;
        }
        result_.signals.resize(names_.size());
    }

    SignalBinding Run() {
        for (const auto& [name, signal] : options_.maps) Map(name, signal);
        mapped_ = result_.signals;
        for (const VcdVar& var : vars_) {
            if (IsValueVar(var))
                BindByName(var);
        }
        CheckComplete();
        if (!options_.periodPs)
            ChooseClock();
        return std::move(result_);
    }

private:
    [[noreturn]] void Fail(const std::string& message) const {
        throw InputError::In(options_.path, message);
    }

    int Find(std::string_view upperName) const {
        const auto it = index_.find(std::string(upperName));
        return it == index_.end() ? -1 : it->second;
    }

    // The registered members of a group, by bit number.
    std::map<std::int64_t, int> Members(const Group& group) const {
        std::map<std::int64_t, int> members;
        const std::string_view      prefix = group.prefix;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const std::string upper = Upper(names_[i]);
            if (upper.size() <= prefix.size() || upper.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            std::int64_t bit = 0;
            if (ParseIndex(std::string_view(upper).substr(prefix.size()), bit) && bit >= 0) {
                members[bit] = static_cast<int>(i);
            }
        }
        return members;
    }

    void Set(int signal, const VcdVar& var, std::uint32_t pos, bool fromMap) {
        auto& slot = result_.signals[static_cast<std::size_t>(signal)];
        if (!fromMap && mapped_[static_cast<std::size_t>(signal)])
            return;  // --map decided
        if (slot) {
            if (slot->code == var.code && slot->pos == pos)
                return;  // one net in two scopes
            Fail(names_[static_cast<std::size_t>(signal)] + " is bound twice: to " +
                 Excerpt(slot->name) + " and to " + Excerpt(BitName(var, pos)));
        }
        slot = BitSource{var.code, pos, BitName(var, pos)};
    }

    void BindByName(const VcdVar& var) {
        const std::string name = Upper(var.name);
        if (var.width == 1) {
            int signal = Find(name);
            for (const Alias& alias : ALIASES) {
                if (signal < 0 && name == alias.utmi)
                    signal = Find(alias.name);
            }
            if (signal >= 0) {
                Set(signal, var, 0, false);
                return;
            }
        }
        for (const Group& group : GROUPS) {
            if (!Contains(group.vectors, name))
                continue;
            const auto members = Members(group);
            if (var.width == 1 && var.hasRange) {  // one bit of the vector, dumped on its own
                const auto it = members.find(var.msb);
                if (it != members.end())
                    Set(it->second, var, 0, false);
            } else if (!members.empty() && var.width == members.size()) {
                std::uint32_t pos = 0;
                for (const auto& [bit, signal] : members) {
                    if (bit != pos)
                        break;  // the members are not numbered 0..n-1
                    Set(signal, var, pos++, false);
                }
            }
        }
    }

    std::vector<Match> Resolve(const Selector& selector, const std::string& what) const {
        std::vector<Match>                                matches;
        std::set<std::pair<std::uint32_t, std::uint32_t>> seen;  // (code, first position)
        for (const VcdVar& var : vars_) {
            if (!IsValueVar(var))
                continue;
            const std::string scoped =
                Upper(var.scope.empty() ? var.name : var.scope + "." + var.name);
            if (selector.name != scoped && selector.name != Upper(var.name))
                continue;
            Match match{&var, 0, {}};
            if (!selector.select) {
                match.width = var.width;
                for (std::uint32_t pos = 0; pos < var.width && pos < MAX_SELECT; ++pos) {
                    match.positions.push_back(pos);
                }
            } else {
                if (!Covers(var, selector.first) || !Covers(var, selector.last))
                    continue;
                const std::int64_t step = selector.first >= selector.last ? 1 : -1;
                match.width =
                    static_cast<std::uint64_t>((selector.first - selector.last) * step) + 1;
                for (std::int64_t index = selector.last; match.positions.size() < MAX_SELECT;
                     index += step) {
                    match.positions.push_back(PosOf(var, index));
                    if (index == selector.first)
                        break;
                }
            }
            if (!seen.insert({var.code, match.positions.front()}).second)
                continue;
            matches.push_back(std::move(match));
        }
        if (matches.empty()) {
            Fail(what + ": the capture has no signal " + Excerpt(selector.text));
        }
        if (matches.size() > 1) {
            Fail(what + ": " + Excerpt(selector.text) + " is both " +
                 Excerpt(matches[0].var->FullName()) + " and " +
                 Excerpt(matches[1].var->FullName()) + "; give its scope too");
        }
        return matches;
    }

    void Map(const std::string& rawName, const std::string& signal) {
        const std::string what = "--map " + Excerpt(rawName) + "=" + Excerpt(signal);
        std::string       name = Upper(rawName);
        if (name.size() >= 2 && name.front() == '<' && name.back() == '>') {
            name = name.substr(1, name.size() - 2);
        }
        const Match         match = Resolve(ParseSelector(signal), what).front();
        const std::uint64_t width = match.width;

        int target = Find(name);
        for (const Alias& alias : ALIASES) {
            if (target < 0 && name == alias.utmi)
                target = Find(alias.name);
        }
        if (target >= 0) {
            if (width != 1) {
                Fail(what + ": " + Excerpt(match.var->FullName()) + " is " + std::to_string(width) +
                     " bits wide; give one bit, e.g. " + Excerpt(signal) + "[" +
                     std::to_string(LsbOf(*match.var)) + "]");
            }
            Set(target, *match.var, match.positions[0], true);
            return;
        }
        for (const Group& group : GROUPS) {
            if (name != group.prefix && !Contains(group.vectors, name))
                continue;
            const auto members = Members(group);
            if (width != members.size()) {
                Fail(what + ": " + group.prefix + " takes " + std::to_string(members.size()) +
                     " bits, " + Excerpt(signal) + " has " + std::to_string(width));
            }
            std::size_t k = 0;
            for (const auto& entry : members) {
                Set(entry.second, *match.var, match.positions[k++], true);
            }
            return;
        }
        std::vector<int> all(names_.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
        const std::string known = ListSignals(all);
        Fail(what + ": " + Excerpt(rawName) + " is not a signal of the plug-in (" + known +
             "; DAT or LSTATE for the whole vector)");
    }

    // "DAT08..DAT15" for a run of three or more consecutively numbered names.
    std::string ListSignals(const std::vector<int>& signals) const {
        struct Numbered {
            std::string_view prefix;
            std::int64_t     number = -1;
        };
        auto split = [&](int signal) {
            const std::string& name = names_[static_cast<std::size_t>(signal)];
            std::size_t        cut  = name.size();
            while (cut > 0 && std::isdigit(static_cast<unsigned char>(name[cut - 1]))) --cut;
            Numbered n{std::string_view(name).substr(0, cut), -1};
            if (cut < name.size())
                ParseIndex(std::string_view(name).substr(cut), n.number);
            return n;
        };
        std::string text;
        for (std::size_t i = 0; i < signals.size();) {
            const Numbered first = split(signals[i]);
            std::size_t    j     = i;
            while (first.number >= 0 && j + 1 < signals.size()) {
                const Numbered next = split(signals[j + 1]);
                if (next.prefix != first.prefix ||
                    next.number != first.number + static_cast<std::int64_t>(j + 1 - i)) {
                    break;
                }
                ++j;
            }
            if (!text.empty())
                text += ", ";
            text += names_[static_cast<std::size_t>(signals[i])];
            if (j - i >= 2) {
                text += ".." + names_[static_cast<std::size_t>(signals[j])];
                i = j + 1;
            } else {
                ++i;
            }
        }
        return text;
    }

    std::string CaptureNames() const {
        constexpr std::size_t LIMIT = 40;
        std::string           text;
        std::size_t           shown = 0;
        for (const VcdVar& var : vars_) {
            if (shown == LIMIT) {
                text += ", ... (" + std::to_string(vars_.size() - LIMIT) + " more)";
                break;
            }
            text += (shown++ == 0 ? "" : ", ") + Excerpt(var.FullName());
        }
        return text.empty() ? "no signals at all" : text;
    }

    void CheckComplete() {
        std::vector<int> missing;
        bool             pidMissing = false;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (result_.signals[i])
                continue;
            const std::string upper = Upper(names_[i]);
            if (upper == "PID") {
                pidMissing  = true;
                result_.pid = static_cast<int>(i);
            } else if (!Contains(OPTIONAL_SIGNALS, upper)) {
                missing.push_back(static_cast<int>(i));
            }
        }
        if (!missing.empty()) {
            Fail("missing signal" + std::string(missing.size() > 1 ? "s " : " ") +
                 ListSignals(missing) + " (bind with --map NAME=VCDSIGNAL); the capture has " +
                 CaptureNames());
        }
        if (pidMissing) {
            result_.rxact = Find("RXACT");
            result_.rxval = Find("RXVAL");
            if (result_.rxact >= 0 && result_.rxval >= 0) {
                result_.derivePid = true;
                result_.notes.push_back(
                    "no PID signal in the capture: the first word with RXVAL at 1 after RXACT "
                    "rises is taken as the PID word");
            }
        }
    }

    void ChooseClock() {
        if (options_.clock) {
            const std::string what  = "--clock " + Excerpt(*options_.clock);
            const Match       match = Resolve(ParseSelector(*options_.clock), what).front();
            if (match.width != 1) {
                Fail(what + ": " + Excerpt(match.var->FullName()) + " is " +
                     std::to_string(match.width) + " bits wide; give one bit");
            }
            result_.clock = BitSource{match.var->code, match.positions[0],
                                      BitName(*match.var, match.positions[0])};
            return;
        }
        std::vector<const VcdVar*> candidates;
        for (const VcdVar& var : vars_) {
            if (!IsValueVar(var) || var.width != 1)
                continue;
            const std::string name = Upper(var.name);
            if (name != "CLOCK" && name.find("CLK") == std::string::npos)
                continue;
            const bool known = std::any_of(candidates.begin(), candidates.end(),
                                           [&](const VcdVar* c) { return c->code == var.code; });
            if (!known)
                candidates.push_back(&var);
        }
        if (candidates.empty()) {
            Fail(
                "no clock signal (CLK, CLOCK, CLKOUT or a name with clk in it): give --clock "
                "NAME, or --period TIME for a capture sampled at a fixed period");
        }
        if (candidates.size() > 1) {
            Fail("more than one clock signal (" + Excerpt(candidates[0]->FullName()) + ", " +
                 Excerpt(candidates[1]->FullName()) + (candidates.size() > 2 ? ", ..." : "") +
                 "): give --clock NAME, or --period TIME");
        }
        result_.clock = BitSource{candidates[0]->code, 0, candidates[0]->FullName()};
    }

    const std::vector<VcdVar>&            vars_;
    const CaptureOptions&                 options_;
    std::vector<std::string>              names_;  // registered names without brackets
    std::map<std::string, int>            index_;  // upper-case name -> registered index
    SignalBinding                         result_;
    std::vector<std::optional<BitSource>> mapped_;
};

}  // namespace

SignalBinding BindSignals(const std::vector<VcdVar>&      vars,
                          const std::vector<std::string>& registeredSignals,
                          const CaptureOptions&           options) {
    return Binder(vars, registeredSignals, options).Run();
}
