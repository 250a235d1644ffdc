// kx_Config: typed configuration templates over EBML documents.
//
// Settings are containers whose "$$" children describe them. Everything that reads a
// limit accepts the library's 8-byte integers and decimal texts (documents converted
// from XML or JSON carry texts). Import never trusts the source: the template's
// "$$valueCountMax", "$$min" and "$$max" bound what is taken. The checked import refuses
// instead: a first pass over the source, which changes nothing, finds the first element the
// template does not take, or rewrites the source in the one form the import reads. Walks use
// work lists.
#include "kx/config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "container/ebml_internal.hpp"
#include "core/log.hpp"
#include "core/selftest.hpp"
#include "kx/address.h"
#include "kx/objectlist.h"
#include "kx/string.h"
#include "kx/stringlist.h"

using kx::ebml::Node;
using std::string_view;

namespace {

// The serial form's scrambling key (both directions of every build use it).
constexpr const char *kKey = "kxlib.config.v1!";
// The assertion measures its own copy of the literal, not kKey, so the two texts have to be
// changed together for it to guard anything.
static_assert(std::char_traits<char>::length("kxlib.config.v1!") == 16);

// Meta children (names starting "$$") describe a setting; "$$type" names its kind: "string",
// "int", "node" or "template".
constexpr const char *kType = "$$type";
constexpr const char *kValue = "$$value";
// The steps that settingValues and firstText follow when a setting has no "$$value" children of
// its own.
constexpr const char *kDefaultPath = "$$defaultValue $$staticData $$value";

using Doc = std::unique_ptr<kx_Ebml, void (*)(kx_Ebml *)>;

// "$$type" is meta, "$server" is not; a one-character "$" fails the size test.
bool isMeta(string_view name) { return name.size() >= 2 && name[0] == '$' && name[1] == '$'; }
// A template name starts with exactly one '$': "$server" is a template, "$$min" and "server" are
// not.
bool isTemplate(string_view name) { return !name.empty() && name[0] == '$' && !isMeta(name); }

// Direct children of n with that name, n's level parsed first.
std::vector<Node *> children(Node *n, string_view name) {
    // Yields an empty list for null or non-container nodes, so callers can pass a missing child
    // without checking.
    std::vector<Node *> out;
    // Reading childCount before ensureParsed would see an unparsed level as having no children.
    if (n == nullptr || !kx::ebml::isContainer(n)) return out;
    kx::ebml::ensureParsed(n);
    for (uint32_t i = 0; i < n->childCount; ++i)
        if (name == n->children[i]->name) out.push_back(n->children[i]);
    return out;
}

// Same lookup as children(), but stops at the first match, so later duplicates of a name are
// ignored.
Node *child(Node *n, string_view name) {
    if (n == nullptr || !kx::ebml::isContainer(n)) return nullptr;
    kx::ebml::ensureParsed(n);
    for (uint32_t i = 0; i < n->childCount; ++i)
        if (name == n->children[i]->name) return n->children[i];
    return nullptr;
}

// The text of a text node (up to its NUL), or false for any other node.
bool textOf(const Node *n, string_view *out) {
    // Only text nodes qualify; an integer node yields false here even though it has a text form
    // elsewhere.
    if (n == nullptr || KX_EBML_KIND(n->type) != KX_EBML_TYPE_TEXT) return false;
    // Stops at the first NUL inside the stored length, so trailing padding does not become part of
    // the text.
    const char *p = reinterpret_cast<const char *>(n->data);
    *out = n->lenth ? string_view(p, strnlen(p, n->lenth)) : string_view();
    return true;
}

// An integer node, or a decimal text (optional '-', digits only, in range).
bool integerOf(const Node *n, int64_t *out) {
    // A null node is refused, which lets limit() pass a missing child straight in.
    if (n == nullptr) return false;
    if (KX_EBML_KIND(n->type) == KX_EBML_TYPE_INTEGER) {
        *out = kx::ebml::integerOf(n);
        return true;
    }
    // Twenty characters is the length of "-9223372036854775808", the longest in-range text.
    string_view t;
    if (!textOf(n, &t) || t.empty() || t.size() > 20) return false;
    std::string s(t);
    // digits is the index of the first digit: 1 when a leading '-' is present, else 0.
    size_t digits = s[0] == '-' ? 1 : 0;
    // Rejects a lone "-"; "+5", " 5" and "5x" fail the digit loop below, while "007" passes and
    // reads as 7.
    if (digits == s.size()) return false;
    for (size_t i = digits; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    // errno must be cleared first, because strtoll only sets it on overflow;
    // "99999999999999999999" fails with ERANGE.
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

// Returns "" when the setting has no "$$type" text; present tells that apart from a "$$type" whose
// text is empty.
std::string typeOf(Node *setting, bool *present) {
    string_view t;
    *present = textOf(child(setting, kType), &t);
    return std::string(t);
}

// A limit of the setting, or fallback when it has none.
int64_t limit(Node *setting, const char *name, int64_t fallback) {
    // Any limit that is neither an integer node nor a clean decimal text counts as absent, so the
    // fallback is used.
    int64_t v;
    return integerOf(child(setting, name), &v) ? v : fallback;
}

// Throws instead of returning null; an empty or null text leaves the node without data rather than
// storing "".
Node *addText(kx_Ebml *doc, Node *parent, const char *name, const char *text) {
    Node *n = kx_Ebml_node_addChild(doc, parent, name, KX_EBML_TYPE_TEXT);
    if (n == nullptr) throw std::bad_alloc();
    if (text && text[0] && kx_Ebml_node_data_set_string(n, text) < 0) throw std::bad_alloc();
    return n;
}

// Same contract as addText: a failed add throws bad_alloc.
Node *addInteger(kx_Ebml *doc, Node *parent, const char *name, int64_t v) {
    Node *n = kx_Ebml_node_addChild(doc, parent, name, KX_EBML_TYPE_INTEGER);
    if (n == nullptr) throw std::bad_alloc();
    kx_Ebml_node_data_set_integer(n, v);
    return n;
}

// Returns null when the container itself cannot be added, but throws if one of its three
// description texts fails after that.
Node *settingAdd(kx_Ebml *doc, Node *parent, const std::string &name, const char *type, const char *viewName,
                 const char *comment) {
    Node *n = kx_Ebml_node_addChild(doc, parent, name.c_str(), KX_EBML_TYPE_CONTAINER);
    if (n == nullptr) return nullptr;
    addText(doc, n, kType, type);
    addText(doc, n, "$$viewName", viewName);
    addText(doc, n, "$$comment", comment);
    return n;
}

// The nodes must come from an earlier children() call; the list is a copy, so deleting while
// iterating it is fine.
void deleteAll(kx_Ebml *doc, const std::vector<Node *> &nodes) {
    for (Node *n : nodes) kx_Ebml_node_delete(doc, n);
}

// ---------------------------------------------------------------- values

struct Found {
    // The setting node itself; also filled in when the type check fails, for the log message.
    Node *setting = nullptr;
    // Either the setting's own "$$value" children or, when there are none, the nodes reached along
    // kDefaultPath.
    std::vector<Node *> values;
    bool any = false;  // values or a default were there
};

// The setting at path (null: parent itself), checked to be of type want, and its
// values or default. Logs what is wrong.
bool settingValues(kx_Ebml *doc, kx_EbmlNode *parent, const char *path, const char *want, const char *label,
                   Found &f) {
    // With a null path the resolved parent is taken as the setting itself.
    Node *p = kx::ebml::target(doc, parent);
    f.setting = path ? kx_Ebml_node_get_first(doc, p, path) : p;
    // The document and parent addresses are only printed in the messages below.
    unsigned long long pc = reinterpret_cast<uintptr_t>(doc), pn = reinterpret_cast<uintptr_t>(parent);
    if (f.setting == nullptr) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Find the node:\"%s\" failed,pConfig=%#llx,parentNode=%#llx.",
                        path ? path : "", pc, pn);
        return false;
    }
    bool present;
    std::string type = typeOf(f.setting, &present);
    // A node without "$$type" is a group member or instance, not a setting, and is refused the
    // same way as a wrong type.
    if (!present) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "The parameter:\"%s\" of the node:\"%s\" error,pConfig=%#llx,parentNode=%#llx.",
                        kType, f.setting->name, pc, pn);
        return false;
    }
    if (type != want) {
        KX_LOG_ERROR_AT(5, __LINE__, label,
                        "The parameter:\"%s\" of the node:\"%s\" error(\"%s\"),pConfig=%#llx,parentNode=%#llx.", kType,
                        f.setting->name, type.c_str(), pc, pn);
        return false;
    }
    // Explicit values win; the default path is consulted only when there are none, never merged
    // with them.
    f.values = children(f.setting, kValue);
    if (!f.values.empty()) {
        f.any = true;
        return true;
    }
    std::vector<std::string_view> steps = kx::ebml::splitPath(kDefaultPath);
    kx::ebml::walkPath(f.setting, steps, 0, false, nullptr, f.values);
    // A found setting with neither values nor default still returns true; callers test any to tell
    // it from a failure.
    f.any = !f.values.empty();
    return true;
}

kx_ConfigStrings *stringsBlock(const std::vector<std::string> &texts) {
    // One allocation holds the header, the pointer array and every NUL-terminated text; for
    // {"ab","c"} that is the offset plus two pointers plus 3 + 2 bytes, and a single free()
    // releases it all.
    size_t size = offsetof(kx_ConfigStrings, values) + texts.size() * sizeof(char *);
    for (const std::string &t : texts) size += t.size() + 1;
    auto *block = static_cast<kx_ConfigStrings *>(malloc(size));
    if (block == nullptr) throw std::bad_alloc();
    block->count = static_cast<uint32_t>(texts.size());
    // The texts start right after the last pointer slot, so values[i] points into the same block.
    char *at = reinterpret_cast<char *>(block->values + texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        memcpy(at, texts[i].c_str(), texts[i].size() + 1);
        block->values[i] = at;
        at += texts[i].size() + 1;
    }
    return block;
}

kx_ConfigIntegers *integersBlock(const std::vector<int64_t> &numbers) {
    // Each entry costs one pointer plus one int64: the pointer array comes first, then the numbers
    // it points at.
    size_t size = offsetof(kx_ConfigIntegers, values) + numbers.size() * (sizeof(int64_t *) + sizeof(int64_t));
    auto *block = static_cast<kx_ConfigIntegers *>(malloc(size));
    if (block == nullptr) throw std::bad_alloc();
    block->count = static_cast<uint32_t>(numbers.size());
    auto *at = reinterpret_cast<int64_t *>(block->values + numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        at[i] = numbers[i];
        // values[i] points at the copy at[i] inside the block, so the block is freed with a single
        // free().
        block->values[i] = at + i;
    }
    return block;
}

std::vector<std::string> textsOf(const std::vector<Node *> &nodes) {
    std::vector<std::string> out;
    for (Node *n : nodes) {
        bool has;
        // A node is kept when textForm reports a text form or when it is a text node, so an empty
        // text value still gives "".
        std::string t = kx::ebml::textForm(n, has);
        if (has || KX_EBML_KIND(n->type) == KX_EBML_TYPE_TEXT) out.push_back(t);
    }
    return out;
}

std::vector<int64_t> numbersOf(const std::vector<Node *> &nodes) {
    std::vector<int64_t> out;
    int64_t v;
    // Nodes that are neither integers nor clean decimal texts are skipped, so the result can be
    // shorter than the node list.
    for (Node *n : nodes)
        if (integerOf(n, &v)) out.push_back(v);
    return out;
}

// The first value of a string setting (its values, else its default), quietly.
bool firstText(Node *setting, std::string *out) {
    // Unlike settingValues, this neither checks "$$type" nor logs, and it returns only the first
    // text.
    std::vector<Node *> values = children(setting, kValue);
    if (values.empty()) kx::ebml::walkPath(setting, kx::ebml::splitPath(kDefaultPath), 0, true, nullptr, values);
    std::vector<std::string> texts = textsOf(values);
    if (texts.empty()) return false;
    *out = texts[0];
    return true;
}

// ---------------------------------------------------------------- import

// The instances of a template under parent: elements of its name that are not settings
// themselves.
std::vector<Node *> instancesOf(Node *parent, const std::string &name) {
    // A child carrying "$$type" is a setting that happens to share the name and is left out.
    std::vector<Node *> out;
    for (Node *n : children(parent, name))
        if (child(n, kType) == nullptr) out.push_back(n);
    return out;
}

void importValues(kx_Ebml *doc, Node *setting, Node *source, bool numeric) {
    // Existing values go first, so a source element with no "$$value" children leaves the setting
    // with none.
    deleteAll(doc, children(setting, kValue));
    std::vector<Node *> offered = children(source, kValue);
    // A negative maximum is treated as zero, so every offered value is dropped.
    int64_t countMax = limit(setting, "$$valueCountMax", INT64_MAX);
    if (countMax < 0) countMax = 0;
    // Truncation happens before validation: with a maximum of 2 and offers {"", "ab", "cd"}, ""
    // fills a slot and is then rejected, so only "ab" is kept.
    if (offered.size() > static_cast<uint64_t>(countMax)) offered.resize(static_cast<size_t>(countMax));
    if (!numeric) {
        // String limits are lengths in bytes, clamped into 0..UINT32_MAX so a negative or huge
        // limit cannot wrap in the cast.
        int64_t lo = limit(setting, "$$min", 0), hi = limit(setting, "$$max", UINT32_MAX);
        uint32_t min = static_cast<uint32_t>(lo < 0 ? 0 : lo > UINT32_MAX ? UINT32_MAX : lo);
        uint32_t max = static_cast<uint32_t>(hi < 0 ? 0 : hi > UINT32_MAX ? UINT32_MAX : hi);
        for (Node *v : offered) {
            bool has;
            std::string text = kx::ebml::textForm(v, has);
            // Out-of-range values are logged and skipped; the import carries on with the rest.
            if (text.size() < min || text.size() > max) {
                KX_LOG_INFO_AT(5, __LINE__, "kx_Config_import",
                               "Invalid value:\"%s\" of the node(type=%#lx):\"%s\" len(=%lu/%u-%u).", text.c_str(),
                               static_cast<unsigned long>(v->type), setting->name,
                               static_cast<unsigned long>(text.size()), min, max);
                continue;
            }
            addText(doc, setting, kValue, text.c_str());
        }
        return;
    }
    // Integer limits default to the full int64 range, so a setting without "$$min" or "$$max"
    // takes any number that parses.
    int64_t min = limit(setting, "$$min", INT64_MIN), max = limit(setting, "$$max", INT64_MAX);
    for (Node *v : offered) {
        int64_t x;
        // Texts count as numbers only through integerOf, so "12" is taken and "12.0" is rejected.
        if (!integerOf(v, &x) || x < min || x > max) {
            bool has;
            std::string text = kx::ebml::textForm(v, has);
            KX_LOG_INFO_AT(5, __LINE__, "kx_Config_import",
                           "Invalid value:\"%s\" of the node(type=%#lx):\"%s\" range(%lld-%lld).", text.c_str(),
                           static_cast<unsigned long>(v->type), setting->name, static_cast<long long>(min),
                           static_cast<long long>(max));
            continue;
        }
        addInteger(doc, setting, kValue, x);
    }
}

void importTree(kx_Ebml *doc, Node *parent, Node *sourceParent) {
    // Each pair is a template level and the source level matched to it; the list replaces
    // recursion, so depth does not grow the stack.
    std::vector<std::pair<Node *, Node *>> work{{parent, sourceParent}};
    while (!work.empty()) {
        auto [into, from] = work.back();
        work.pop_back();
        // An instance or setting that is a leaf in the configuration has no level to fill.
        if (!kx::ebml::isContainer(into)) continue;
        kx::ebml::ensureParsed(into);
        // A snapshot, because adding and deleting instances below changes into->children while
        // this loop runs.
        std::vector<Node *> items(into->children, into->children + into->childCount);
        // Surplus instances can come later in the snapshot than their template; their nodes are
        // deleted, so they must be skipped rather than touched.
        std::unordered_set<Node *> removed;  // surplus instances deleted on the way
        // Repeated templates of one name would otherwise process the same instances twice.
        std::unordered_set<std::string_view> templates;  // each template name is handled once
        for (Node *c : items) {
            if (removed.count(c)) continue;
            string_view name = c->name;
            if (isMeta(name)) continue;
            if (isTemplate(name)) {
                if (!templates.insert(name).second) continue;
                // Instances carry the template name without its leading '$': "$server" gives
                // "server".
                std::string instanceName(name.substr(1));
                // Source elements of the instance name, matched by position to the instances
                // already present.
                std::vector<Node *> offered = children(from, instanceName);
                std::vector<Node *> existing = instancesOf(into, instanceName);
                int64_t countMax = limit(c, "$$valueCountMax", INT64_MAX);
                // keep is the number of source instances taken; with none offered it is zero and
                // every existing instance below is deleted.
                size_t keep = offered.size();
                if (countMax < 0) countMax = 0;
                if (keep > static_cast<uint64_t>(countMax)) keep = static_cast<size_t>(countMax);
                for (size_t i = 0; i < keep; ++i) {
                    // Existing instances are reused in order; only offers past their count create
                    // new ones.
                    Node *inst = i < existing.size() ? existing[i] : nullptr;
                    if (inst == nullptr) {
                        inst = kx_Ebml_node_addChild(doc, into, instanceName.c_str(), KX_EBML_TYPE_CONTAINER);
                        // A new instance starts as a copy of the template's children, so it has
                        // every setting the template declares.
                        if (inst == nullptr || kx_Ebml_node_addChild_from_node_child(doc, inst, c) < 0)
                            throw std::bad_alloc();
                        // The instance holds the settings, not the template's description.
                        std::vector<Node *> meta;
                        // Direct children only: meta nodes deeper in the copied settings stay, as
                        // they describe those settings.
                        for (uint32_t k = 0; k < inst->childCount; ++k)
                            if (isMeta(inst->children[k]->name)) meta.push_back(inst->children[k]);
                        deleteAll(doc, meta);
                    }
                    // The instance is filled from its source element in a later round of the work
                    // list.
                    work.push_back({inst, offered[i]});
                }
                // Instances past keep are removed; removed stops the loop from visiting one that
                // still sits later in items.
                for (size_t i = keep; i < existing.size(); ++i) {
                    removed.insert(existing[i]);
                    kx_Ebml_node_delete(doc, existing[i]);
                }
                continue;
            }
            bool present;
            std::string type = typeOf(c, &present);
            // Instances are skipped here because their template's turn already handled them.
            if (!present) continue;  // an instance or a plain element: not a setting
            Node *src = child(from, name);
            // A setting missing from the source keeps its current values, unlike a template, whose
            // instances are all removed when none are offered.
            if (src == nullptr) continue;
            if (type == "string") {
                importValues(doc, c, src, false);
            } else if (type == "int") {
                importValues(doc, c, src, true);
            } else if (type == "node") {
                // A group setting is descended into with the matching source group.
                work.push_back({c, src});
            } else {
                // An unknown type is logged and that setting is left unchanged; the walk goes on.
                KX_LOG_ERROR_AT(5, __LINE__, "kx_Config_import", "Invalid type:\"%s\".", type.c_str());
            }
        }
    }
}

// ---------------------------------------------------------------- checked import

// Why a source was refused: the setting path and the reason.
struct Refusal {
    // path is empty when the refusal concerns the source root itself.
    std::string path, reason;
};

std::string joined(const std::string &path, string_view name) {
    // Builds dotted paths: "" and "net" give "net", "net" and "port" give "net.port".
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string decimal(int64_t v) { return std::to_string(static_cast<long long>(v)); }

// A group or instance element: a container, or a leaf without data (an empty element
// of a converted XML text).
bool groupLike(const Node *n) { return kx::ebml::isContainer(n) || n->lenth == 0; }

// One value setting met at a level: its template element, where its values go and how many
// were taken so far (repeated elements of its name add up).
struct Gathered {
    // The template element whose limits apply.
    Node *setting;
    // The container in the normalised document that collects the accepted values.
    Node *out;
    bool numeric;
    // Already clamped as importValues would clamp them, so both reach the same verdict.
    int64_t countMax, min, max;
    // Counts across every source element of the setting's name at this level.
    int64_t taken = 0;
};

// Checks one value against the setting and appends it to g.out.
bool takeValue(kx_Ebml *norm, Gathered &g, const Node *v, const std::string &path, Refusal &why) {
    // Counting before checking makes a maximum of 0 refuse the first value, and a maximum of 2
    // refuse the third.
    if (++g.taken > g.countMax) {
        why = {path, "more than " + decimal(g.countMax) + (g.countMax == 1 ? " value" : " values")};
        return false;
    }
    if (g.numeric) {
        int64_t x;
        uint32_t kind = KX_EBML_KIND(v->type);
        // Only integer and text nodes can be numbers; a container or other kind is refused even
        // before integerOf.
        if ((kind != KX_EBML_TYPE_INTEGER && kind != KX_EBML_TYPE_TEXT) || !integerOf(v, &x)) {
            why = {path, "expects an integer"};
            return false;
        }
        if (x < g.min || x > g.max) {
            why = {path, "out of range " + decimal(g.min) + ".." + decimal(g.max)};
            return false;
        }
        addInteger(norm, g.out, kValue, x);
        return true;
    }
    // Integer nodes are accepted for text settings and stored by their text form.
    uint32_t kind = KX_EBML_KIND(v->type);
    if (kind != KX_EBML_TYPE_TEXT && kind != KX_EBML_TYPE_INTEGER) {
        why = {path, "expects a text"};
        return false;
    }
    bool has;
    std::string text = kx::ebml::textForm(v, has);
    // Lengths are in bytes: with a minimum of 3, "ab" is refused as "shorter than 3 bytes".
    if (static_cast<int64_t>(text.size()) < g.min) {
        why = {path, "shorter than " + decimal(g.min) + (g.min == 1 ? " byte" : " bytes")};
        return false;
    }
    if (static_cast<int64_t>(text.size()) > g.max) {
        why = {path, "longer than " + decimal(g.max) + (g.max == 1 ? " byte" : " bytes")};
        return false;
    }
    addText(norm, g.out, kValue, text.c_str());
    return true;
}

// Walks the source against the template below parent without changing either; every
// element must be a setting or instance the template knows, with values it takes. The
// values and instances found are written to norm in the form importTree reads (one
// element a setting, its values as "$$value" children), so that importing norm takes all
// of them. The walk follows the template, so its depth is the template's.
bool checkTree(kx_Ebml *norm, Node *parent, Node *sourceParent, Refusal &why) {
    // into is the template level, from the source level, out the matching container in norm, and
    // path the dotted name used in refusals.
    struct Step {
        Node *into, *from, *out;
        std::string path;
    };
    // The source root maps to the root of norm, so the normalised tree has the same shape below
    // the start point.
    std::vector<Step> work{{parent, sourceParent, kx::ebml::asNode(norm), ""}};
    while (!work.empty()) {
        Step step = std::move(work.back());
        work.pop_back();
        // A leaf reaching here passed groupLike, so it has no data and stands for a group with
        // nothing in it.
        if (!kx::ebml::isContainer(step.from)) continue;  // an empty leaf: an empty group
        kx::ebml::ensureParsed(step.from);
        // Leftover bytes beside the parsed children mean the source element mixes raw data with
        // elements.
        if (step.from->rawLength > 0 || step.from->lenth > 0) {
            why = {step.path, "holds bytes that are not elements"};
            return false;
        }
        std::vector<Step> below;
        // Linear lists rather than maps keep first-appearance order, which fixes the order of
        // containers written to norm.
        std::vector<std::pair<std::string, Gathered>> values;  // by name, in order of appearance
        // Shared by instances and group settings so that a repeated name can be counted or
        // refused.
        std::vector<std::pair<std::string, uint32_t>> seen;     // groups and instances met, by name
        for (uint32_t i = 0; i < step.from->childCount; ++i) {
            Node *c = step.from->children[i];
            string_view name = c->name;
            std::string path = joined(step.path, name);
            uint32_t *count = nullptr;
            for (auto &[n, k] : seen)
                if (n == name) count = &k;
            // A source name X is an instance when the template level has "$X"; source names that
            // start with '$' are never matched and end as unknown settings.
            Node *tmpl = isMeta(name) || isTemplate(name) ? nullptr : child(step.into, "$" + std::string(name));
            if (tmpl != nullptr) {
                if (count == nullptr) count = &seen.emplace_back(std::string(name), 0).second;
                int64_t countMax = limit(tmpl, "$$valueCountMax", INT64_MAX);
                // A negative maximum refuses the first instance; the message then reports 0.
                if (++*count > countMax) {
                    why = {path, "more than " + decimal(countMax < 0 ? 0 : countMax) +
                                     (countMax == 1 ? " instance" : " instances")};
                    return false;
                }
                // Instance paths are numbered from one, giving reasons such as "servers[2].port:
                // out of range 1..65535".
                path += "[" + std::to_string(*count) + "]";
                if (!groupLike(c)) {
                    why = {path, "expects a group, not a value"};
                    return false;
                }
                Node *inst = kx_Ebml_node_addChild(norm, step.out, c->name, KX_EBML_TYPE_CONTAINER);
                if (inst == nullptr) throw std::bad_alloc();
                // One norm container per source instance, so importTree later sees them in the
                // same order and count.
                below.push_back({tmpl, c, inst, path});
                continue;
            }
            // Names starting with '$' are kept out, so a source cannot address template or meta
            // elements directly.
            Node *setting = isMeta(name) || isTemplate(name) ? nullptr : child(step.into, name);
            bool present;
            std::string type = setting ? typeOf(setting, &present) : std::string();
            // A missing setting or one without "$$type" gives "", which falls through to the
            // unknown-setting refusal.
            if (type == "node") {
                // A group may appear only once, while value settings may repeat and add up.
                if (count != nullptr) {
                    why = {path, "given more than once"};
                    return false;
                }
                seen.emplace_back(std::string(name), 1);
                if (!groupLike(c)) {
                    why = {path, "expects a group, not a value"};
                    return false;
                }
                Node *group = kx_Ebml_node_addChild(norm, step.out, c->name, KX_EBML_TYPE_CONTAINER);
                if (group == nullptr) throw std::bad_alloc();
                below.push_back({setting, c, group, path});
                continue;
            }
            if (type != "string" && type != "int") {
                why = {path, "unknown setting"};
                return false;
            }
            Gathered *g = nullptr;
            for (auto &[n, v] : values)
                if (n == name) g = &v;
            // The first element of a setting name creates its norm container; later elements of
            // the same name add to it, so norm holds one element per setting.
            if (g == nullptr) {
                Node *out = kx_Ebml_node_addChild(norm, step.out, c->name, KX_EBML_TYPE_CONTAINER);
                if (out == nullptr) throw std::bad_alloc();
                bool numeric = type == "int";
                int64_t countMax = limit(setting, "$$valueCountMax", INT64_MAX);
                // Without "$$min" or "$$max", texts default to 0..UINT32_MAX and integers to the
                // whole int64 range.
                int64_t min = numeric ? limit(setting, "$$min", INT64_MIN) : limit(setting, "$$min", 0);
                int64_t max = numeric ? limit(setting, "$$max", INT64_MAX) : limit(setting, "$$max", UINT32_MAX);
                if (!numeric) {  // as importValues clamps them
                    min = min < 0 ? 0 : min > UINT32_MAX ? UINT32_MAX : min;
                    max = max < 0 ? 0 : max > UINT32_MAX ? UINT32_MAX : max;
                }
                // A negative value maximum is stored as 0, so any value for that setting is
                // refused.
                g = &values.emplace_back(std::string(name), Gathered{setting, out, numeric, countMax < 0 ? 0 : countMax,
                                                                     min, max})
                         .second;
            }
            // A leaf element is itself the value, the form converted XML or JSON texts have.
            if (!kx::ebml::isContainer(c)) {
                if (!takeValue(norm, *g, c, path, why)) return false;
                continue;
            }
            kx::ebml::ensureParsed(c);
            // Same rule as for groups: a value container may hold elements only.
            if (c->rawLength > 0 || c->lenth > 0) {
                why = {path, "holds bytes that are not elements"};
                return false;
            }
            // Every child must be "$$value"; an empty container adds no values, and importing norm
            // then clears the setting.
            for (uint32_t k = 0; k < c->childCount; ++k) {
                if (string_view(c->children[k]->name) != kValue) {
                    why = {path, "expects a value, not a group"};
                    return false;
                }
                if (!takeValue(norm, *g, c->children[k], path, why)) return false;
            }
        }
        // Pushed in reverse so the first child group is checked next, keeping the depth-first
        // walk, and so the first refusal, in document order.
        for (size_t i = below.size(); i-- > 0;) work.push_back(std::move(below[i]));
    }
    return true;
}

// ---------------------------------------------------------------- export

std::string commentOf(Node *setting) {
    // A missing or non-text "$$comment" leaves t empty, so the result is "".
    string_view t;
    textOf(child(setting, "$$comment"), &t);
    return std::string(t);
}

void comment(Node *n, const std::string &text) {
    // The text becomes a "comment" property of the exported element, not a child.
    if (kx_Ebml_node_property_add(n, "comment", text.c_str()) < 0) throw std::bad_alloc();
}

kx_Ebml *exportTree(kx_Ebml *doc, Node *parent, bool comments) {
    // The copy uses the configuration's encoding and tag 0; Doc frees it if anything below throws.
    Doc out(kx_Ebml_new__IO(doc->encodeMethod, 0), kx_Ebml_delete__OI);
    if (!out) throw std::bad_alloc();
    // Pairs of configuration level and output level; each level's elements are added when the
    // level is processed, so stack order does not change output order.
    std::vector<std::pair<Node *, Node *>> work{{parent, kx::ebml::asNode(out.get())}};
    char buf[64];
    while (!work.empty()) {
        auto [from, into] = work.back();
        work.pop_back();
        if (!kx::ebml::isContainer(from)) continue;
        kx::ebml::ensureParsed(from);
        for (uint32_t i = 0; i < from->childCount; ++i) {
            Node *c = from->children[i];
            string_view name = c->name;
            // Descriptions and templates stay out of the export; only settings, their values and
            // instances appear.
            if (isMeta(name) || isTemplate(name)) continue;
            bool present;
            std::string type = typeOf(c, &present);
            // Elements without "$$type" are instances when a sibling template exists; anything
            // else is left out.
            if (!present) {
                // An instance: a sibling "$" + name describes it.
                Node *tmpl = child(from, "$" + std::string(name));
                if (tmpl == nullptr) continue;
                Node *inst = kx_Ebml_node_addChild(out.get(), into, c->name, KX_EBML_TYPE_CONTAINER);
                if (inst == nullptr) throw std::bad_alloc();
                if (comments) {
                    // Appends the template's "$$valueCountMax", or 0 when it has none, after a
                    // label.
                    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(limit(tmpl, "$$valueCountMax", 0)));
                    comment(inst, commentOf(tmpl) + ",最大实例数:" + buf);
                }
                work.push_back({c, inst});
                continue;
            }
            if (type != "string" && type != "int" && type != "node") {
                KX_LOG_ERROR_AT(5, __LINE__, "kx_Config_export", "Invalid type:\"%s\".", type.c_str());
                continue;
            }
            // Every exported setting is a container; values go below it as copies of its "$$value"
            // children.
            Node *e = kx_Ebml_node_addChild(out.get(), into, c->name, KX_EBML_TYPE_CONTAINER);
            if (e == nullptr) throw std::bad_alloc();
            if (type == "node") {
                if (comments) comment(e, commentOf(c));
                work.push_back({c, e});
                continue;
            }
            if (comments) {
                if (type == "string") {
                    // Limits missing from the setting print as 0.
                    snprintf(buf, sizeof buf, ",有效长度:%u-%u字节", static_cast<unsigned>(limit(c, "$$min", 0)),
                             static_cast<unsigned>(limit(c, "$$max", 0)));
                } else {
                    snprintf(buf, sizeof buf, ",有效范围:%lld-%lld", static_cast<long long>(limit(c, "$$min", 0)),
                             static_cast<long long>(limit(c, "$$max", 0)));
                }
                comment(e, commentOf(c) + buf);
            }
            // Only explicit values are copied; defaults reached through kDefaultPath are not
            // exported.
            for (Node *v : children(c, kValue))
                if (kx_Ebml_node_addChild_from_node(out.get(), e, v) == nullptr) throw std::bad_alloc();
        }
    }
    return out.release();
}

// ---------------------------------------------------------------- distributed templates

// The host value of an instance: cut at ':' and read as an IPv4 address.
bool hostOf(Node *instance, const std::string &setting, std::string *text) {
    // Reads the named setting of the instance and takes its first value or default; it fails when
    // the setting is missing or that text is empty.
    Node *s = child(instance, setting);
    return s != nullptr && firstText(s, text) && !text->empty();
}

kx_ObjectList *instances(kx_Ebml *doc, kx_EbmlNode *parent, const uint32_t *addresses, uint32_t count, int mode,
                         const char *path) {
    Node *start = kx::ebml::target(doc, parent);
    std::vector<std::string_view> steps = kx::ebml::splitPath(path);
    // An empty path yields no steps and the call returns null.
    if (steps.empty()) return nullptr;
    std::vector<Node *> found;
    kx::ebml::walkPath(start, steps, 0, false, nullptr, found);
    std::vector<Node *> kept;
    for (Node *inst : found) {
        // Elements carrying "$$type" are settings of that name, not instances.
        if (child(inst, kType) != nullptr) continue;  // a setting of that name, not an instance
        Node *tmpl = child(inst->parent, "$" + std::string(inst->name));
        string_view distributed;
        // Without an address list, a template, or a non-empty "$$distributed" setting name, every
        // instance is kept.
        if (addresses == nullptr || tmpl == nullptr || !textOf(child(tmpl, "$$distributed"), &distributed) ||
            distributed.empty()) {
            kept.push_back(inst);
            continue;
        }
        std::string host;
        // An instance whose host cannot be read is logged and kept rather than dropped.
        if (!hostOf(inst, std::string(distributed), &host)) {
            KX_LOG_ERROR_AT(5, __LINE__, "kx_Config_node_template__IO",
                            "Get distributed(node:\"%s\") failed on the node:\"%s\".", std::string(distributed).c_str(),
                            inst->name);
            kept.push_back(inst);
            continue;
        }
        size_t colon = host.find(':');
        if (colon != std::string::npos) host.resize(colon);
        uint32_t ip = kx_ipv4_network_get(host.size(), host.c_str());
        bool local = false;
        // A host that does not parse as IPv4 is never local.
        for (uint32_t i = 0; ip != KX_IPV4_INVALID && i < count; ++i)
            if (addresses[i] == ip) local = true;
        if (local == (mode == KX_CONFIG_KEEP_LOCAL)) kept.push_back(inst);
    }
    // No kept instance gives null instead of an empty list.
    return kept.empty() ? nullptr : kx::lazy::toObjectList(kept);
}

kx_StringList *distributedHosts(Node *start) {
    // The list is released only on success; an exception below frees it.
    std::unique_ptr<kx_StringList, void (*)(kx_StringList *)> hosts(kx_StringList_new__IO(), kx_StringList_delete__OI);
    if (!hosts) throw std::bad_alloc();
    std::vector<Node *> work{start};
    while (!work.empty()) {
        Node *n = work.back();
        work.pop_back();
        if (!kx::ebml::isContainer(n)) continue;
        kx::ebml::ensureParsed(n);
        for (uint32_t i = 0; i < n->childCount; ++i) {
            Node *c = n->children[i];
            string_view distributed;
            // Only templates naming a "$$distributed" setting contribute hosts.
            if (!isTemplate(c->name) || !textOf(child(c, "$$distributed"), &distributed) || distributed.empty())
                continue;
            // c->name + 1 drops the template's '$' to find its instances.
            for (Node *inst : instancesOf(n, c->name + 1)) {
                std::string host;
                // Hosts are added once each, as read, without cutting a port off; a failed insert
                // throws.
                if (hostOf(inst, std::string(distributed), &host) && kx_StringList_check_has(hosts.get(), host.c_str()) < 0 &&
                    kx_StringList_insert_tail(hosts.get(), host.c_str()) < 0)
                    throw std::bad_alloc();
            }
        }
        // Pushed in reverse so children are visited in document order; templates are descended
        // into as well.
        for (uint32_t i = n->childCount; i-- > 0;)
            if (!isMeta(n->children[i]->name)) work.push_back(n->children[i]);
    }
    // An empty result is reported as null, not as an empty list.
    if (hosts->list.count == 0) return nullptr;
    return hosts.release();
}

kx_Ebml *load(kx_Ebml *doc, const char *path) {
    // A failed parse passes null through unchanged.
    if (doc == nullptr) return nullptr;
    // Owns doc: a document whose tag is not KX_CONFIG_ROOT is logged, deleted and replaced by
    // null.
    if (doc->documentTag != KX_CONFIG_ROOT) {
        if (path)
            KX_LOG_INFO_AT(5, __LINE__, "kx_Config_new_from_file__IO", "The file:\"%s\" not a config file,tag=%#x.", path,
                           doc->documentTag);
        else
            KX_LOG_INFO_AT(5, __LINE__, "kx_Config_new_from_string__IO", "Invalid config data,tag=%#x.", doc->documentTag);
        kx_Ebml_delete__OI(doc);
        return nullptr;
    }
    return doc;
}

int addChoice(kx_Ebml *config, kx_EbmlNode *parent, const char *settingName, const char *shortcut,
                     const char *comment, const char *label, const std::function<void(Node *)> &value) {
    // The setting name is required; parent may be null and is resolved by target.
    if (config == nullptr || settingName == nullptr || settingName[0] == '\0') return -1;
    return kx::ebml::guarded<int>(label, -1, [&] {
        Node *p = kx::ebml::target(config, parent);
        if (!kx::ebml::belongsTo(config, p)) return -1;
        Node *setting = child(p, settingName);
        // A setting missing here is created as a bare container without "$$type".
        if (setting == nullptr) setting = kx_Ebml_node_addChild(config, p, settingName, KX_EBML_TYPE_CONTAINER);
        if (setting == nullptr) return -1;
        // Each call adds another "$$staticData" choice; earlier ones are kept.
        Node *choice = kx_Ebml_node_addChild(config, setting, "$$staticData", KX_EBML_TYPE_CONTAINER);
        if (choice == nullptr) return -1;
        // The value is added before the optional shortcut and comment texts.
        value(choice);
        if (shortcut) addText(config, choice, "$$shortcut", shortcut);
        if (comment) addText(config, choice, "$$comment", comment);
        return 1;
    });
}

int setValue(kx_Ebml *config, kx_EbmlNode *setting, const char *want, const char *label,
                    const std::function<void()> &add) {
    // The node must be an element of this configuration, checked before the type.
    if (config == nullptr || setting == nullptr || !kx::ebml::isElementOf(config, setting)) return -1;
    return kx::ebml::guarded<int>(label, -1, [&] {
        bool present;
        // A setting whose "$$type" is missing or different is refused with -1.
        if (typeOf(setting, &present) != want) return -1;
        // add appends one more "$$value"; existing values are not removed.
        add();
        return 1;
    });
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- documents

KX_API kx_Ebml *kx_Config_new__IO(void) { return kx_Ebml_new__IO(KX_EBML_UTF8, KX_CONFIG_ROOT); }

// Parsing uses kKey, and the result must carry KX_CONFIG_ROOT as its tag, or null is returned.
KX_API kx_Ebml *kx_Config_new_from_string__IO(size_t lenth, const void *bytes) {
    return load(kx_Ebml_new_from_String__IO(lenth, bytes, kKey), nullptr);
}

// Same check as for strings; the path only appears in the log message.
KX_API kx_Ebml *kx_Config_new_from_file__IO(const char *path) {
    return load(kx_Ebml_new_from_file__IO(path, kKey), path);
}

// A copy of the whole document; the caller owns it.
KX_API kx_Ebml *kx_Config_new_from_Config__IO(kx_Ebml *config) { return kx_Ebml_new_from_Ebml__IO(config); }

// Releases the document and every node in it.
KX_API void kx_Config_delete__OI(kx_Ebml *config) { kx_Ebml_delete__OI(config); }

// headRoom and tailRoom are passed to kx_Ebml_to_String__IO with the serial form's key.
KX_API kx_String *kx_Config_to_String__IO(kx_Ebml *config, uint32_t headRoom, uint32_t tailRoom) {
    return kx_Ebml_to_String__IO(config, headRoom, tailRoom, kKey);
}

// Written with the same key that loading expects.
KX_API int kx_Config_save_to_file(kx_Ebml *config, const char *path) { return kx_Ebml_save_to_file(config, path, kKey); }

// ---------------------------------------------------------------- builders

KX_API kx_EbmlNode *kx_Config_node_template_add(kx_Ebml *config, kx_EbmlNode *parent, const char *name,
                                                const char *viewName, const char *comment, const char *distributed,
                                                uint32_t authority1, uint32_t authority2, uint32_t write,
                                                uint32_t valueCountMax) {
    // Names starting with '$' are refused because that prefix marks templates and meta elements.
    if (config == nullptr || name == nullptr || name[0] == '\0' || name[0] == '$') return nullptr;
    return kx::ebml::guarded<Node *>(__func__, nullptr, [&]() -> Node * {
        // Stored as "$" + name, so instances later use the plain name.
        Node *n = settingAdd(config, parent, std::string("$") + name, "template", viewName, comment);
        if (n == nullptr) return nullptr;
        if (distributed) addText(config, n, "$$distributed", distributed);
        // authority2 fills the high 32 bits, authority1 the low ones: 5 and 1 give 0x100000005.
        addInteger(config, n, "$$authority", static_cast<int64_t>((uint64_t(authority2) << 32) | authority1));
        addInteger(config, n, "$$write", write);
        addInteger(config, n, "$$valueCountMax", valueCountMax);
        return n;
    });
}

KX_API kx_EbmlNode *kx_Config_node_node_add(kx_Ebml *config, kx_EbmlNode *parent, const char *name,
                                            const char *viewName, const char *comment, uint32_t authority1,
                                            uint32_t authority2, uint32_t write) {
    // Same name rule as templates; a group has no limits or value count.
    if (config == nullptr || name == nullptr || name[0] == '\0' || name[0] == '$') return nullptr;
    return kx::ebml::guarded<Node *>(__func__, nullptr, [&]() -> Node * {
        Node *n = settingAdd(config, parent, name, "node", viewName, comment);
        if (n == nullptr) return nullptr;
        addInteger(config, n, "$$authority", static_cast<int64_t>((uint64_t(authority2) << 32) | authority1));
        addInteger(config, n, "$$write", write);
        return n;
    });
}

KX_API kx_EbmlNode *kx_Config_node_string_add(kx_Ebml *config, kx_EbmlNode *parent, const char *name,
                                              const char *viewName, const char *comment, uint32_t authority1,
                                              uint32_t authority2, uint32_t write, uint32_t minLength,
                                              uint32_t maxLength, uint32_t valueCountMax) {
    // The length limits become "$$min" and "$$max", read by import as byte lengths.
    if (config == nullptr || name == nullptr || name[0] == '\0' || name[0] == '$') return nullptr;
    return kx::ebml::guarded<Node *>(__func__, nullptr, [&]() -> Node * {
        Node *n = settingAdd(config, parent, name, "string", viewName, comment);
        if (n == nullptr) return nullptr;
        addInteger(config, n, "$$authority", static_cast<int64_t>((uint64_t(authority2) << 32) | authority1));
        addInteger(config, n, "$$write", write);
        addInteger(config, n, "$$min", minLength);
        addInteger(config, n, "$$max", maxLength);
        addInteger(config, n, "$$valueCountMax", valueCountMax);
        return n;
    });
}

KX_API kx_EbmlNode *kx_Config_node_integer_add(kx_Ebml *config, kx_EbmlNode *parent, const char *name,
                                               const char *viewName, const char *comment, uint64_t authority,
                                               uint32_t write, int64_t min, int64_t max, uint32_t valueCountMax) {
    // This builder takes the authority already packed into 64 bits.
    if (config == nullptr || name == nullptr || name[0] == '\0' || name[0] == '$') return nullptr;
    return kx::ebml::guarded<Node *>(__func__, nullptr, [&]() -> Node * {
        Node *n = settingAdd(config, parent, name, "int", viewName, comment);
        if (n == nullptr) return nullptr;
        addInteger(config, n, "$$authority", static_cast<int64_t>(authority));
        addInteger(config, n, "$$write", write);
        addInteger(config, n, "$$min", min);
        addInteger(config, n, "$$max", max);
        addInteger(config, n, "$$valueCountMax", valueCountMax);
        return n;
    });
}

KX_API int kx_Config_node_string_add_value(kx_Ebml *config, kx_EbmlNode *parent, const char *settingName,
                                           const char *value, const char *shortcut, const char *comment) {
    // A null value is refused before any setting is created.
    if (value == nullptr) return -1;
    return addChoice(config, parent, settingName, shortcut, comment, __func__,
                     [&](Node *choice) { addText(config, choice, kValue, value); });
}

KX_API int kx_Config_node_integer_add_value(kx_Ebml *config, kx_EbmlNode *parent, const char *settingName,
                                            int64_t value, const char *shortcut, const char *comment) {
    // Adds an integer choice under a new "$$staticData" child of the setting.
    return addChoice(config, parent, settingName, shortcut, comment, __func__,
                     [&](Node *choice) { addInteger(config, choice, kValue, value); });
}

KX_API int kx_Config_node_string_set_value(kx_Ebml *config, kx_EbmlNode *setting, const char *value) {
    // Appends a text value; the setting must have "$$type" "string".
    if (value == nullptr) return -1;
    return setValue(config, setting, "string", __func__, [&] { addText(config, setting, kValue, value); });
}

KX_API int kx_Config_node_integer_set_value(kx_Ebml *config, kx_EbmlNode *setting, int64_t value) {
    // Appends an integer value; the setting must have "$$type" "int".
    return setValue(config, setting, "int", __func__, [&] { addInteger(config, setting, kValue, value); });
}

// ---------------------------------------------------------------- reading

KX_API kx_EbmlNode *kx_Config_node_get(kx_Ebml *config, kx_EbmlNode *parent, const char *path) {
    // Returns whatever node lies at path, with no type check.
    return kx_Ebml_node_get_first(config, parent, path);
}

KX_API kx_ConfigStrings *kx_Config_node_string_get__IO(kx_Ebml *config, kx_EbmlNode *parent, const char *path) {
    // The resolved parent must belong to this configuration before anything is read.
    if (config == nullptr || !kx::ebml::belongsTo(config, kx::ebml::target(config, parent))) return nullptr;
    return kx::ebml::guarded<kx_ConfigStrings *>(__func__, nullptr, [&]() -> kx_ConfigStrings * {
        Found f;
        // A setting without values or default returns null rather than an empty block.
        if (!settingValues(config, parent, path, "string", "kx_Config_node_string_get__IO", f) || !f.any) return nullptr;
        // The block is one allocation freed with free(); texts follow the order of the value
        // nodes.
        return stringsBlock(textsOf(f.values));
    });
}

KX_API kx_ConfigIntegers *kx_Config_node_integer_get__IO(kx_Ebml *config, kx_EbmlNode *parent, const char *path) {
    if (config == nullptr || !kx::ebml::belongsTo(config, kx::ebml::target(config, parent))) return nullptr;
    return kx::ebml::guarded<kx_ConfigIntegers *>(__func__, nullptr, [&]() -> kx_ConfigIntegers * {
        Found f;
        if (!settingValues(config, parent, path, "int", "kx_Config_node_integer_get__IO", f) || !f.any) return nullptr;
        // Values that do not read as integers are left out, so count can be below the number of
        // value nodes.
        return integersBlock(numbersOf(f.values));
    });
}

KX_API char *kx_Config_node_string_get_first__IO(kx_Ebml *config, kx_EbmlNode *parent, const char *path) {
    kx_ConfigStrings *values = kx_Config_node_string_get__IO(config, parent, path);
    if (values == nullptr) return nullptr;
    // The caller owns the copy and frees it; a block with no texts gives null.
    char *first = values->count ? strdup(values->values[0]) : nullptr;
    free(values);
    return first;
}

KX_API int64_t kx_Config_node_int_get_first(kx_Ebml *config, kx_EbmlNode *parent, const char *path,
                                            int64_t defaultValue) {
    kx_ConfigIntegers *values = kx_Config_node_integer_get__IO(config, parent, path);
    // defaultValue covers a missing setting, a wrong type, and a setting without values.
    if (values == nullptr) return defaultValue;
    int64_t first = values->count ? *values->values[0] : defaultValue;
    free(values);
    return first;
}

KX_API kx_ObjectList *kx_Config_node_template__IO(kx_Ebml *config, kx_EbmlNode *parent, const uint32_t *addresses,
                                                  uint32_t addressCount, int mode, const char *path) {
    // A path is required; the steps are resolved from the parent.
    if (config == nullptr || path == nullptr || !kx::ebml::belongsTo(config, kx::ebml::target(config, parent)))
        return nullptr;
    return kx::ebml::guarded<kx_ObjectList *>(
        __func__, nullptr, [&] { return instances(config, parent, addresses, addressCount, mode, path); });
}

KX_API kx_StringList *kx_Config_distributed_host_get__IO(kx_Ebml *config, kx_EbmlNode *parent) {
    Node *start = kx::ebml::target(config, parent);
    // A null start is refused before the membership check.
    if (start == nullptr || !kx::ebml::belongsTo(config, start)) return nullptr;
    return kx::ebml::guarded<kx_StringList *>(__func__, nullptr, [&] { return distributedHosts(start); });
}

// ---------------------------------------------------------------- import and export

KX_API int kx_Config_import(kx_Ebml *config, kx_EbmlNode *parent, kx_Ebml *source, kx_EbmlNode *sourceParent) {
    // Both start nodes must belong to their own documents.
    Node *into = kx::ebml::target(config, parent), *from = kx::ebml::target(source, sourceParent);
    if (into == nullptr || from == nullptr || !kx::ebml::belongsTo(config, into) || !kx::ebml::belongsTo(source, from))
        return -1;
    // The check compares documents only, so two subtrees of one configuration are refused too.
    if (config == source) {
        // Values and instances are replaced while the source is read: it must be another document.
        KX_LOGE("Invalid source: the configuration itself.");
        return -1;
    }
    return kx::ebml::guarded<int>(__func__, -1, [&] {
        // Reads whatever the source offers within the template's limits and skips the rest.
        importTree(config, into, from);
        return 1;
    });
}

KX_API int kx_Config_import_checked(kx_Ebml *config, kx_EbmlNode *parent, kx_Ebml *source,
                                    kx_EbmlNode *sourceParent, char *why, size_t whySize) {
    auto tell = [&](const std::string &text) {
        // Output is truncated to whySize and always NUL-terminated by snprintf.
        if (why != nullptr && whySize > 0) snprintf(why, whySize, "%s", text.c_str());
    };
    // why starts empty so the out-of-memory fallback below can tell whether a reason was written.
    tell("");
    if (config == nullptr || source == nullptr) {
        tell("bad arguments");
        return -1;
    }
    Node *into = kx::ebml::target(config, parent), *from = kx::ebml::target(source, sourceParent);
    if (into == nullptr || from == nullptr || !kx::ebml::belongsTo(config, into) ||
        !kx::ebml::belongsTo(source, from)) {
        tell("bad arguments");
        return -1;
    }
    if (config == source) {
        tell("the source is the configuration itself");
        return -1;
    }
    int rc = kx::ebml::guarded<int>(__func__, -1, [&] {
        Refusal refusal;
        // The source start must be a group or an empty leaf.
        if (!groupLike(from)) {
            refusal = {"", "expects a group, not a value"};
        } else {
            // The normalised copy lives only for this call and is deleted on return or throw.
            Doc norm(kx_Ebml_new__IO(KX_EBML_UTF8, 0), kx_Ebml_delete__OI);
            if (!norm) throw std::bad_alloc();
            if (checkTree(norm.get(), into, from, refusal)) {
                // Importing from norm, a separate document, takes every value checkTree accepted,
                // since they already meet the limits.
                importTree(config, into, kx::ebml::asNode(norm.get()));
                return 1;
            }
        }
        // A root refusal has an empty path and is reported by its reason alone.
        tell(refusal.path.empty() ? refusal.reason : refusal.path + ": " + refusal.reason);
        return -1;
    });
    // A failure that wrote no reason came from guarded's failure value, reported as out of memory.
    if (rc < 0 && why != nullptr && whySize > 0 && why[0] == '\0') tell("failed: out of memory");
    return rc;
}

KX_API kx_Ebml *kx_Config_export__IO(kx_Ebml *config, kx_EbmlNode *parent) {
    Node *from = kx::ebml::target(config, parent);
    if (from == nullptr || !kx::ebml::belongsTo(config, from)) return nullptr;
    // Plain export, without comment properties.
    return kx::ebml::guarded<kx_Ebml *>(__func__, nullptr, [&] { return exportTree(config, from, false); });
}

// Same export, with each element carrying its setting's comment and limits.
KX_API kx_Ebml *kx_Config_export_with_comment__IO(kx_Ebml *config, kx_EbmlNode *parent) {
    Node *from = kx::ebml::target(config, parent);
    if (from == nullptr || !kx::ebml::belongsTo(config, from)) return nullptr;
    return kx::ebml::guarded<kx_Ebml *>(__func__, nullptr, [&] { return exportTree(config, from, true); });
}

// Returns -1 for null arguments and -2 when a write fails.
KX_API int kx_Config_result_string_out(const kx_ConfigStrings *values, FILE *stream, const char *separator) {
    if (values == nullptr || stream == nullptr) return -1;
    for (uint32_t i = 0; i < values->count; ++i) {
        // The separator goes only between values, never before the first or after the last.
        if (i && separator && fputs(separator, stream) < 0) return -2;
        if (fputs(values->values[i], stream) < 0) return -2;
    }
    return 1;
}

}  // extern "C"
