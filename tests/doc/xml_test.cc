// kx_Xml: loading, lazy lookups, editing, serialisation and hostile input.
#include "kx/xml.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kx/ebml.h"
#include "kx/objectlist.h"
#include "kx/string.h"
#include "tests/support/heap_usage.hpp"

namespace {

// Tests the kx_Xml document API: loading from counted buffers and files, lazy lookups that parse
// only as far as a match, full parses through analyzeAll, editing of nodes and attributes, writing
// text back, and malformed, very deep or very large input. Doc and Text hand every returned
// document and string to a unique_ptr deleter, so an ASSERT that leaves a test early still
// releases them. load copies the input into an unterminated heap block, and top views the document
// as the node at the top of its tree. Most tests run load, then a lookup or analyzeAll, then
// write, then reload the written text and compare the trees with expectSameTree.
struct DocFree {
    // Releases through kx_Xml_delete__OI, which frees the document with its whole node tree.
    void operator()(kx_Xml *d) const { kx_Xml_delete__OI(d); }
};
using Doc = std::unique_ptr<kx_Xml, DocFree>;

// Deleter for strings returned by the __IO writers and getters, which these tests release with
// free.
struct TextFree {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, TextFree>;

// Loads from a heap copy without a terminating NUL, so reading past the counted
// length is an AddressSanitizer error.
Doc load(const std::string &s) {
    // Empty input still gets a one-byte block, but the length handed to the loader stays 0.
    std::unique_ptr<char[]> copy(new char[s.size() ? s.size() : 1]);
    // Only the counted bytes are copied and no terminator is added, so any read past s.size()
    // lands outside the block.
    if (!s.empty()) memcpy(copy.get(), s.data(), s.size());
    // The copy is freed when load returns, yet later tests read node values, so the document must
    // keep its own copy of the text rather than point into this block.
    return Doc(kx_Xml_new_from_string_buffer__IO(s.size(), copy.get()));
}

// Analyses, writers and property calls accept this pointer as the top node: analyzeAll returns it,
// expectSameTree starts from it, and its depth is 0.
kx_XmlNode *top(kx_Xml *d) { return reinterpret_cast<kx_XmlNode *>(d); }

// Maps null to "(null)", so an expected null and an actual null compare equal as strings.
std::string str(const char *p) { return p ? p : "(null)"; }
// Values are counted views, not NUL-terminated strings: loading "<r>1</r><tail>2</tail>" with
// length 8 gives a value of exactly "<r>1</r>", so the copy uses valueLength.
std::string value(const kx_XmlNode *n) { return n && n->value ? std::string(n->value, n->valueLength) : "(null)"; }

// ls is written between lines, le after closed elements and comments, and step is the number of
// spaces per nesting level. The defaults give newline-separated, four-space output, and a null
// result from the writer becomes "(null)".
std::string text(kx_Xml *d, const char *ls = "\n", const char *le = nullptr, uint32_t step = 4) {
    Text t(kx_Xml_to_string__IO(d, ls, le, step));
    return str(t.get());
}

// Without line breaks and indentation.
std::string compact(kx_Xml *d) { return text(d, nullptr, nullptr, 0); }

// The declaration written for a document loaded without one. The expected outputs below put it in
// front.
const char *kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// What a written text writes as once read back: its leading "<?xml ... ?>" is lower-cased
// ("UTF-8", written for a document without a declaration, comes back as "utf-8").
std::string lowerDeclaration(std::string text) {
    // rfind with position 0 only tests whether the text starts with "<?xml". When it does not, or
    // when there is no "?>", end stays npos and the loop does nothing.
    const size_t end = text.rfind("<?xml", 0) == 0 ? text.find("?>") : std::string::npos;
    // Only the characters before "?>" change, so encoding="UTF-8" becomes encoding="utf-8" and the
    // body keeps its case.
    for (size_t i = 0; end != std::string::npos && i < end; ++i) text[i] = static_cast<char>(tolower(text[i]));
    return text;
}

// Structural equality of two parsed trees.
void expectSameTree(const kx_XmlNode *a, const kx_XmlNode *b, const std::string &where) {
    // The child counts are asserted before children is indexed. On a mismatch, ASSERT returns only
    // from this call, so just that subtree goes unchecked.
    ASSERT_EQ(a->childCount, b->childCount) << where;
    EXPECT_EQ(value(a), value(b)) << where;
    // Names and attributes exist only on element nodes. Other kinds are compared by value and
    // children alone.
    if (a->kind == KX_XML_KIND_NODE) {
        EXPECT_STREQ(a->name, b->name) << where;
        ASSERT_EQ(a->propertyCount, b->propertyCount) << where;
        for (uint32_t i = 0; i < a->propertyCount; ++i) {
            EXPECT_STREQ(a->properties[i].name, b->properties[i].name) << where;
            EXPECT_STREQ(a->properties[i].value, b->properties[i].value) << where;
        }
    }
    for (uint32_t i = 0; i < a->childCount; ++i) {
        // Parent links are checked as well, so a child attached under the wrong node fails even
        // when names and values match.
        EXPECT_EQ(a->children[i]->parent, a) << where;
        // The trace path grows by one child name per level, for example "doc/r/a", so a failure
        // names the subtree it came from.
        expectSameTree(a->children[i], b->children[i], where + "/" + a->children[i]->name);
    }
}

std::vector<kx_XmlNode *> all(kx_Xml *d, kx_XmlNode *n, const char *path) {
    std::vector<kx_XmlNode *> out;
    // A null list means no match, and it becomes an empty vector.
    kx_ObjectList *list = kx_Xml_node_get_all__IO(d, n, path);
    if (list == nullptr) return out;
    // Entries sit in a window of count items starting at list->start, so index 0 of the array is
    // not necessarily the first entry.
    for (uint32_t i = 0; i < list->count; ++i) out.push_back(static_cast<kx_XmlNode *>(list->array[list->start + i]));
    // Only the list is freed. The nodes it pointed to still belong to the document.
    kx_ObjectList_delete__OI(list);
    return out;
}

// ------------------------------------------------------------------ loading

struct LoadCase {
    // Shown by SCOPED_TRACE so a failing row is named.
    const char *label;
    std::string input;
    // Whether the loader returns a document at all. The other expectations are checked only when
    // it does.
    bool loads;
    // Expected declaration fields, leading comment and raw body. nullptr stands for a null field
    // and is compared as "(null)".
    const char *version, *encoding, *comment, *body;
};

// Loading only splits off the declaration and the leading comment. The body stays one raw value
// with no child nodes.
TEST(XmlLoad, DeclarationCommentAndBody) {
    const std::string longDecl = "<?xml version=\"1.1\" encoding=\"ISO-8859-1\"?>";
    // The rows cover these expectations: encoding comes back lower-cased ("ISO-8859-1" gives
    // "iso-8859-1"); a declaration without an encoding leaves both fields null; a missing "?>"
    // refuses the load; declaration names match in any case and the first version wins; processing
    // instructions are skipped; comments are cut from the body; an embedded NUL refuses the load,
    // while trailing NULs are ignored.
    const LoadCase cases[] = {
        {"no tag at all", "just text", false, nullptr, nullptr, nullptr, nullptr},
        {"empty", "", false, nullptr, nullptr, nullptr, nullptr},
        {"declaration, comment, body", longDecl + "\n <!-- hi -->\n<r>x</r>\n", true, "1.1", "iso-8859-1", " hi ",
         "<r>x</r>"},
        {"blank body", longDecl + " \n\t ", true, "1.1", "iso-8859-1", nullptr, nullptr},
        {"short declaration is skipped", "<?xml version=\"2.0\"?><a/>", true, nullptr, nullptr, nullptr, "<a/>"},
        {"declaration must end with ?>", "<?xml version=\"1.0\" encoding=\"UTF-8\" ><r/>", false, nullptr, nullptr,
         nullptr, nullptr},
        {"second version keeps the first", "<?XML Version=\"1.0\" VERSION=\"2.0\" Encoding=Utf8?><r/>", true, "1.0",
         "utf8", nullptr, "<r/>"},
        {"unterminated leading comment", "<!-- open <r/>", false, nullptr, nullptr, nullptr, nullptr},
        {"processing instructions skipped", longDecl + "<?pi a?> <?pi b?><r/>", true, "1.1", "iso-8859-1", nullptr,
         "<r/>"},
        {"comments cut from the body", "<r><!-- c --><a>1</a><!--d--></r>", true, nullptr, nullptr, nullptr,
         "<r><a>1</a></r>"},
        {"unterminated body comment", "<r><a/><!-- open", false, nullptr, nullptr, nullptr, nullptr},
        {"embedded NUL", std::string("<r>a\0b</r>", 10), false, nullptr, nullptr, nullptr, nullptr},
        {"trailing NULs ignored", std::string("<r>a</r>\0\0", 10), true, nullptr, nullptr, nullptr, "<r>a</r>"},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.label);
        Doc d = load(c.input);
        // ASSERT inside the loop ends the whole test at the first row whose load result differs.
        ASSERT_EQ(d != nullptr, c.loads);
        if (!d) continue;
        EXPECT_EQ(str(d->version), str(c.version));
        EXPECT_EQ(str(d->encoding), str(c.encoding));
        EXPECT_EQ(str(d->comment), str(c.comment));
        EXPECT_EQ(value(top(d.get())), str(c.body));
        // Even a successful load builds no children; parsing waits for a lookup or analyzeAll.
        EXPECT_EQ(d->childCount, 0u);  // nothing parsed yet
    }
}

TEST(XmlLoad, DeclarationTextIsLowerCased) {
    // Everything is upper case here, so the test can show which parts get lower-cased and which
    // keep their case.
    Doc d = load("<?XML VERSION=\"1.0\" ENCODING=\"UTF-8\" STANDALONE=\"YES\"?><R A=\"B\">Text</R>");
    ASSERT_TRUE(d);
    EXPECT_EQ(str(d->version), "1.0");
    EXPECT_EQ(str(d->encoding), "utf-8");
    // After the full parse the writer works from the nodes. The expected text shows that
    // STANDALONE is not written and that the element name, attribute and text keep their case.
    kx_Xml_analyzeAll(d.get(), nullptr);
    // Only the declaration changes case; it is written back as read.
    EXPECT_EQ(compact(d.get()), "<?xml version=\"1.0\" encoding=\"utf-8\"?><R A=\"B\">Text</R>");
    // Its reader in the EBML conversion takes the lower-cased name for UTF-8.
    kx_Ebml *e = kx_Ebml_new_from_Xml__IO(d.get());
    // Conversion to EBML reads the already lower-cased encoding and has to recognise "utf-8".
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->encodeMethod, KX_EBML_UTF8);
    kx_Ebml_delete__OI(e);
}

TEST(XmlLoad, CountedLengthBoundsTheText) {
    const char buffer[] = "<r>1</r><tail>2</tail>";
    // Length 8 covers exactly "<r>1</r>". The rest of the array, including its NUL, lies outside
    // the counted text.
    Doc d(kx_Xml_new_from_string_buffer__IO(8, buffer));
    ASSERT_TRUE(d);
    EXPECT_EQ(value(top(d.get())), "<r>1</r>");
}

TEST(XmlLoad, FileRoundTrip) {
    Doc d = load("<r><a k=\"v\">1</a></r>");
    ASSERT_TRUE(d);
    // The process id in the file name keeps parallel test runs from sharing a file.
    std::string path = std::string(KX_TEST_BINARY_DIR) + "/xml_test_" + std::to_string(getpid()) + ".xml";
    // Saving returns 1 on success and -1 when the file cannot be written, as the call on a missing
    // directory below shows.
    ASSERT_EQ(kx_Xml_save_to_file(d.get(), path.c_str(), "\n", nullptr, 4), 1);
    Doc back(kx_Xml_new_from_file__IO(path.c_str()));
    // The file is removed before the reload is asserted, so a failed load does not leave it
    // behind.
    unlink(path.c_str());
    ASSERT_TRUE(back);
    // Both documents are parsed fully first, because expectSameTree walks children and a freshly
    // loaded document has none.
    kx_Xml_analyzeAll(d.get(), nullptr);
    kx_Xml_analyzeAll(back.get(), nullptr);
    expectSameTree(top(d.get()), top(back.get()), "file");
    EXPECT_EQ(kx_Xml_save_to_file(d.get(), "/nonexistent-dir/x.xml", "\n", nullptr, 4), -1);
    EXPECT_EQ(kx_Xml_new_from_file__IO("/nonexistent-dir/x.xml"), nullptr);
}

// ------------------------------------------------------------------ lookups

TEST(XmlLookup, LazyFirstMatchThenParsedLastMatch) {
    // Two siblings with the same name separate the lazy search order from the parsed one.
    Doc d = load("<a>1</a><a>2</a>");
    ASSERT_TRUE(d);
    // A lazy lookup parses top-level elements in document order and stops at the first match.
    kx_XmlNode *a = kx_Xml_node_get_first(d.get(), nullptr, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(value(a), "1");
    EXPECT_EQ(d->childCount, 1u);                      // parsing stopped at the match
    // The unparsed remainder of the body stays in the top node's value.
    EXPECT_EQ(value(top(d.get())), "<a>2</a>");        // the rest stays raw
    // analyzeAll parses whatever is still raw and returns the top node. A second call finds
    // nothing raw and returns nullptr.
    EXPECT_EQ(kx_Xml_analyzeAll(d.get(), nullptr), top(d.get()));
    EXPECT_EQ(d->value, nullptr);
    // Once children are parsed, the search runs from the last child to the first, so the same path
    // now finds "2".
    EXPECT_EQ(value(kx_Xml_node_get_first(d.get(), nullptr, "a")), "2");  // parsed children: last first
    std::vector<kx_XmlNode *> both = all(d.get(), nullptr, "a");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(value(both[0]), "1");
    // get_all keeps document order whichever way the tree was parsed.
    EXPECT_EQ(value(both[1]), "2");
    EXPECT_EQ(kx_Xml_analyzeAll(d.get(), nullptr), nullptr);  // nothing left
}

TEST(XmlLookup, NestedSameNameElements) {
    // Each input is paired with the compact text the parsed tree should write.
    struct Case {
        const char *input, *expected;
    } cases[] = {
        {"<a><a>x</a></a>", "<a><a>x</a></a>"},
        {"<a><a k=\"1\"><a>y</a></a><b>2</b></a>", "<a><a k=\"1\"><a>y</a></a><b>2</b></a>"},
        {"<a><a/><a k=\"1\"/><b>2</b></a>", "<a><a></a><a k=\"1\"></a><b>2</b></a>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        Doc d = load(c.input);
        ASSERT_TRUE(d);
        // analyzeAll_check returns 1 when the whole text parsed cleanly. Inner elements with the
        // outer element's name must not end the outer element early.
        EXPECT_EQ(kx_Xml_analyzeAll_check(d.get(), nullptr), 1);
        ASSERT_EQ(d->childCount, 1u);
        // Self-closing elements such as <a/> are written back as open and close pairs.
        EXPECT_EQ(text(d.get(), nullptr, nullptr, 0), std::string(kDecl) + c.expected);
    }
    Doc d = load("<a><a>x</a></a>");
    kx_Xml_analyzeAll(d.get(), nullptr);
    ASSERT_EQ(d->children[0]->childCount, 1u);
    EXPECT_EQ(value(d->children[0]->children[0]), "x");
    // Depth counts from the top node at 0, so the outer a is at depth 1 and the inner a at depth
    // 2.
    EXPECT_EQ(d->children[0]->children[0]->depth, 2u);
}

TEST(XmlLookup, PathsDescendIntoEachMatch) {
    // The first s has no u. A path therefore has to keep searching the later s elements instead of
    // giving up after the first s.
    const char *input = "<r><s><t>1</t></s><s id=\"2\"><t>2</t><u>3</u></s><s id=\"3\"><u>4</u></s></r>";
    // Before and after a full parse the same paths resolve (order of the search differs).
    for (bool parsed : {false, true}) {
        // Each pass runs on a fresh document, so lazy state from one pass cannot affect the other.
        SCOPED_TRACE(parsed ? "parsed" : "lazy");
        Doc d = load(input);
        ASSERT_TRUE(d);
        if (parsed) kx_Xml_analyzeAll(d.get(), nullptr);
        // Path segments are split on runs of spaces and tabs, and leading or trailing blanks are
        // ignored. Lazily, the first u in document order is "3"; after a full parse the last-first
        // search reaches the s with id 3 and its u "4".
        kx_XmlNode *u = kx_Xml_node_get_first(d.get(), nullptr, "  r   s\tu ");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(value(u), parsed ? "4" : "3");
        EXPECT_EQ(kx_Xml_node_get_first(d.get(), nullptr, "r s v"), nullptr);
        // An empty path matches nothing rather than returning the top node.
        EXPECT_EQ(kx_Xml_node_get_first(d.get(), nullptr, ""), nullptr);
        // The match must also have an id attribute equal to "2". A value that no s has gives
        // nullptr.
        kx_XmlNode *s2 = kx_Xml_node_get_first_with_a_lastProperty(d.get(), nullptr, "r s", "id", "2");
        ASSERT_NE(s2, nullptr);
        EXPECT_STREQ(kx_Xml_node_property_get(s2, "id"), "2");
        EXPECT_EQ(kx_Xml_node_get_first_with_a_lastProperty(d.get(), nullptr, "r s", "id", "9"), nullptr);
        // This matches on the element's own text, and the parent check shows it is the t inside
        // the s with id 2.
        kx_XmlNode *t2 = kx_Xml_node_get_first_with_a_value(d.get(), nullptr, "r s t", "2");
        ASSERT_NE(t2, nullptr);
        EXPECT_EQ(t2->parent, s2);
        // Relative to a node.
        EXPECT_EQ(value(kx_Xml_node_get_first(d.get(), s2, "u")), "3");
        std::vector<kx_XmlNode *> us = all(d.get(), nullptr, "r s u");
        ASSERT_EQ(us.size(), 2u);
        EXPECT_EQ(value(us[0]), "3");
        EXPECT_EQ(value(us[1]), "4");
        EXPECT_TRUE(all(d.get(), nullptr, "r x").empty());
        // Whatever was parsed on the way, the document still writes the same tree.
        Doc full = load(input);
        kx_Xml_analyzeAll(full.get(), nullptr);
        // Both documents are parsed fully before comparing, so the partial parses left by the
        // lookups must add up to the same tree as one full parse.
        kx_Xml_analyzeAll(d.get(), nullptr);
        expectSameTree(top(full.get()), top(d.get()), "doc");
    }
}

TEST(XmlLookup, NumberAndStringValues) {
    Doc d = load("<r><n>-5</n><n2>12a</n2><n3>0042</n3><e></e><big>99999999999999999999</big>"
                 "<p k=\"1\"><q>x</q><q z=\"2\">y</q></p></r>");
    ASSERT_TRUE(d);
    struct Case {
        const char *path;
        long expected;
    } cases[] = {{"r n", 7}, {"r n2", 7}, {"r n3", 42}, {"r e", 7}, {"r big", 7}, {"r missing", 7}};
    for (const Case &c : cases) {
        // v is reset on every row, so a leftover from an earlier row cannot pass as the expected
        // value.
        long v = 7;
        EXPECT_EQ(kx_Xml_node_get_value_number_first(d.get(), nullptr, c.path, &v), c.expected) << c.path;
        EXPECT_EQ(v, c.expected) << c.path;
    }
    Text s(kx_Xml_node_get_value_string_first__IO(d.get(), nullptr, "r p"));
    // For an element with children the string is the written inner content without attributes,
    // which is why z="2" does not appear.
    EXPECT_EQ(str(s.get()), "<q>x</q><q>y</q>");
    Text leaf(kx_Xml_node_get_value_string_first__IO(d.get(), nullptr, "r n"));
    EXPECT_EQ(str(leaf.get()), "-5");
    // A missing path gives nullptr, not an empty string.
    EXPECT_EQ(kx_Xml_node_get_value_string_first__IO(d.get(), nullptr, "r none"), nullptr);
}

TEST(XmlLookup, ResolveNextChildOneAtATime) {
    Doc d = load("<r><a>1</a> <b k=\"v\"><c/></b><d>3</d> tail</r>");
    // A null parent means the top node. Its one element r is parsed, and r's contents stay as one
    // raw value.
    kx_XmlNode *r = kx_Xml_node_resolve_next_childNode(d.get(), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "r");
    EXPECT_EQ(value(r), "<a>1</a> <b k=\"v\"><c/></b><d>3</d> tail");
    const char *names[] = {"a", "b", "d"};
    for (const char *name : names) {
        // Each call parses only the next child element of r and takes it out of r's raw value.
        kx_XmlNode *c = kx_Xml_node_resolve_next_childNode(d.get(), r);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->name, name);
    }
    // A resolved child keeps its own contents unparsed.
    EXPECT_EQ(value(r->children[1]), "<c/>");  // contents stay raw
    // After the last element the call returns nullptr. The blank between a and b is dropped, and
    // the trailing text stays in r's value with its leading blank trimmed.
    EXPECT_EQ(kx_Xml_node_resolve_next_childNode(d.get(), r), nullptr);
    EXPECT_EQ(value(r), "tail");  // text after the last element
    EXPECT_EQ(r->childCount, 3u);
}

// ------------------------------------------------------------------ serialising

TEST(XmlWrite, IndentedLiteral) {
    // The standalone attribute and the comment between the declaration and root show how each is
    // written.
    Doc d = load("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?><!--monitor--><root c=\"t\">"
                 "<a>1</a><b><c k=\"v\" j=\"w\">x y </c><e/></b></root>");
    ASSERT_TRUE(d);
    // Unparsed: the declaration and the raw body.
    EXPECT_EQ(text(d.get()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!--monitor-->"
                             "<root c=\"t\"><a>1</a><b><c k=\"v\" j=\"w\">x y </c><e/></b></root>");
    // Until this parse the writer emits the raw body on one line. Afterwards it writes one element
    // per line.
    kx_Xml_analyzeAll(d.get(), nullptr);
    EXPECT_EQ(text(d.get()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<!--monitor-->\n"
              "<root c=\"t\">\n"
              "    <a>1</a>\n"
              "    <b>\n"
              "        <c k=\"v\" j=\"w\">x y </c>\n"
              "        <e></e>\n"
              "    </b>\n"
              "</root>");
    // Same layout with every attribute left out. The declaration is still written.
    Text bare(kx_Xml_to_string_noProperty__IO(d.get(), "\n", nullptr, 4));
    EXPECT_EQ(str(bare.get()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!--monitor-->\n<root>\n    <a>1</a>\n    <b>\n"
              "        <c>x y </c>\n        <e></e>\n    </b>\n</root>");
    // With ls "\r\n", le "|" and a step of 2, "|" follows each closed element and the comment but
    // not the declaration or an opening tag that has children.
    EXPECT_EQ(text(d.get(), "\r\n", "|", 2),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!--monitor-->|\r\n<root c=\"t\">\r\n  <a>1</a>|"
              "\r\n  <b>\r\n    <c k=\"v\" j=\"w\">x y </c>|\r\n    <e></e>|\r\n  </b>|\r\n</root>|");
    kx_XmlNode *b = kx_Xml_node_get_first(d.get(), nullptr, "root b");
    // Writes one subtree. The text starts with the line separator and b sits one step of four
    // spaces in.
    Text outer(kx_Xml_node_to_string__IO(b, "\n", nullptr, 4, 4));
    EXPECT_EQ(str(outer.get()), "\n    <b>\n        <c k=\"v\" j=\"w\">x y </c>\n        <e></e>\n    </b>");
    // Inner content only, without b's own tags. Null separators and a zero step give the compact
    // form.
    Text inner(kx_Xml_node_get_value__IO(b, nullptr, nullptr, 0, 0));
    EXPECT_EQ(str(inner.get()), "<c k=\"v\" j=\"w\">x y </c><e></e>");

    // A chain with one child per level is still written on separate, indented lines.
    Doc single = load("<p><q><s>1</s></q></p>");  // one child per level
    kx_Xml_analyzeAll(single.get(), nullptr);
    EXPECT_EQ(text(single.get()), std::string(kDecl) + "\n<p>\n    <q>\n        <s>1</s>\n    </q>\n</p>");
}

TEST(XmlWrite, StringWithReservedRoom) {
    Doc d = load("<r>1</r>");
    kx_Xml_analyzeAll(d.get(), nullptr);
    // The result reserves 8 bytes before the text and 12 after it.
    kx_String *s = kx_Xml_to_String__IO(d.get(), 8, 12, "\r\n", nullptr, 4);
    ASSERT_NE(s, nullptr);
    std::string body = std::string(kDecl) + "\r\n<r>1</r>";
    // The length includes both reserved areas: 8 + body + 12.
    ASSERT_EQ(s->lenth, 8 + body.size() + 12);
    EXPECT_EQ(std::string(s->buffer + 8, body.size()), body);
    // Both reserved areas are zero-filled.
    EXPECT_EQ(std::string(s->buffer, 8), std::string(8, '\0'));
    EXPECT_EQ(std::string(s->buffer + 8 + body.size(), 12), std::string(12, '\0'));
    // One more NUL follows the whole length, so the buffer can also be read as a C string.
    EXPECT_EQ(s->buffer[s->lenth], '\0');
    kx_String_delete__OI(s);
}

TEST(XmlWrite, RoundTripsKeepTheTree) {
    // Each input is written and reread in both the indented and the compact form.
    const char *inputs[] = {
        "<r/>",
        "<r><a>1</a><a>2</a><b k=\"v\" e=\"\"><c>  spaced text  </c></b></r>",
        "<cfg x=\"1\" y=\"two words\"><item id=\"1\"><name>alpha</name></item><item id=\"2\"/></cfg>",
        "<a><a><a>deep</a></a><a/></a><z>&amp;&lt;kept&gt;</z>",
        "<r><broken><x></r>",  // malformed inner part survives as raw text
        // Cutting a comment joins "<" and "!--" into a new comment opener.
        "<a/><<!--c-->!--d--><b/>",
        "<!--lead-->\n<!--c-->\n<?pi x?>\n<a>1</a>",  // an instruction that a cut comment brings forward
        "<?xml version=1\"0 encoding=\"UTF-8\" standalone=\"yes\" ?><a/>",  // a quote in a bare value
    };
    // Inner loop: ls "\n" gives indented output and nullptr gives compact output.
    for (const char *in : inputs) {
        for (const char *ls : {"\n", static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(std::string(in) + (ls ? " indented" : " compact"));
            Doc first = load(in);
            ASSERT_TRUE(first);
            kx_Xml_analyzeAll(first.get(), nullptr);
            // first is parsed fully before writing, so the written text comes from nodes and not
            // from the raw body.
            std::string out = text(first.get(), ls, nullptr, 4);
            Doc second = load(out);
            ASSERT_TRUE(second);
            kx_Xml_analyzeAll(second.get(), nullptr);
            expectSameTree(top(first.get()), top(second.get()), "doc");
            EXPECT_EQ(str(first->comment), str(second->comment));
            // Writing the reread document must repeat the same text, apart from the declaration,
            // which a reload lower-cases.
            EXPECT_EQ(text(second.get(), ls, nullptr, 4), lowerDeclaration(out));
        }
    }
}

// A fuzzer's find: comments, instructions and stray markup that once wrote a text
// which read back differently.
TEST(XmlWrite, FuzzedCommentsReadBackTheSame) {
    // A stored input that must reach a fixed point after one load, parse and write cycle.
    FILE *f = fopen(KX_TEST_SOURCE_DIR "/fuzz/corpus/xml/xml-roundtrip.bin", "rb");
    ASSERT_NE(f, nullptr);
    std::string in(4096, '\0');
    // The string is cut back to the number of bytes actually read.
    in.resize(fread(in.data(), 1, in.size(), f));
    fclose(f);
    // The stored input is 78 bytes. Any other size means the wrong or a truncated file was read.
    ASSERT_EQ(in.size(), 78u);
    auto cycle = [](const std::string &t) {
        Doc d = load(t);
        // A failed load becomes a marker string, so the comparisons below still run.
        if (!d) return std::string("(no document)");
        kx_Xml_analyzeAll(d.get(), nullptr);
        return compact(d.get());
    };
    std::string once = cycle(in);
    std::string twice = cycle(once);
    // cycle(in) may change the text once; after that every cycle must give the same text back.
    EXPECT_EQ(cycle(twice), twice);
    EXPECT_EQ(twice, once);
}

TEST(XmlWrite, EntitiesAndSpecialCharactersPassThrough) {
    // Entity references appear in both an attribute and the text.
    Doc d = load("<r a=\"x &amp; y\">&lt;b&gt; &#65;</r>");
    kx_Xml_analyzeAll(d.get(), nullptr);
    kx_XmlNode *r = d->children[0];
    // Text is kept exactly as written: "&lt;" and "&#65;" stay as they are.
    EXPECT_EQ(value(r), "&lt;b&gt; &#65;");  // not decoded
    EXPECT_STREQ(kx_Xml_node_property_get(r, "a"), "x &amp; y");
    // Values set by code are stored and written without escaping, so "<" and "&" appear bare in
    // the output.
    kx_Xml_node_property_set(r, "raw", "1<2 & 3");
    kx_Xml_node_set_value(d.get(), r, "a<b");
    EXPECT_EQ(compact(d.get()), std::string(kDecl) + "<r a=\"x &amp; y\" raw=\"1<2 & 3\">a<b</r>");  // not encoded
}

TEST(XmlWrite, OutputIsWellFormedForXmllint) {
    // The test is skipped, not failed, where xmllint is absent.
    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint not installed";
    kx_Xml *raw = kx_Xml_new__IO();
    Doc d(raw);
    // Builds the tree in code; the attribute is named "commet" and is used as it stands.
    kx_XmlNode *root = kx_Xml_node_addChild_with_data_and_a_property(raw, nullptr, "root", nullptr, "commet", "tree");
    kx_XmlNode *p = kx_Xml_node_addChild(raw, root, "process");
    kx_Xml_node_addChild_with_data(raw, p, "pid", "42");
    kx_Xml_node_addChild_with_data_and_a_property(raw, p, "threadCount", "0", "commet", "totall thread count");
    // Raw markup appended to p's value is only text until the analyzeAll below parses it into
    // child nodes.
    kx_Xml_node_add_value(p, "<thread><name>main</name><tid>1</tid><child></child></thread>");
    kx_Xml_analyzeAll(raw, nullptr);
    std::string path = std::string(KX_TEST_BINARY_DIR) + "/xml_lint_" + std::to_string(getpid()) + ".xml";
    ASSERT_EQ(kx_Xml_save_to_file(raw, path.c_str(), "\n", nullptr, 4), 1);
    std::string cmd = "/usr/bin/xmllint --noout '" + path + "'";
    // xmllint --noout prints nothing for a document it accepts, and system then returns 0.
    int rc = system(cmd.c_str());
    // The file is removed before the result is checked, so a failure does not leave it behind.
    unlink(path.c_str());
    EXPECT_EQ(rc, 0);
}

// ------------------------------------------------------------------ editing

TEST(XmlEdit, BuildAndChangeElements) {
    Doc d(kx_Xml_new__IO());
    kx_Xml *x = d.get();
    // A null parent adds the element under the top node.
    kx_XmlNode *root = kx_Xml_node_addChild(x, nullptr, "root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parent, top(x));
    kx_XmlNode *a = kx_Xml_node_addChild_with_data(x, root, "a", "1");
    // The 1 limits the name to its first character, so "bXYZ" becomes "b".
    kx_XmlNode *b = kx_Xml_node_addChild1(x, root, 1, "bXYZ");
    // A null attribute value is stored as an empty string.
    kx_XmlNode *c = kx_Xml_node_addChild_with_data_and_a_property(x, b, "c", "v", "k", nullptr);
    EXPECT_STREQ(b->name, "b");
    EXPECT_STREQ(kx_Xml_node_property_get(c, "k"), "");
    // Empty and null names are refused with nullptr.
    EXPECT_EQ(kx_Xml_node_addChild(x, root, ""), nullptr);
    EXPECT_EQ(kx_Xml_node_addChild(x, root, nullptr), nullptr);

    // Attributes: set replaces the last one of that name, delete removes the last one.
    EXPECT_EQ(kx_Xml_node_property_set(a, "p", "1"), 1);
    EXPECT_EQ(kx_Xml_node_property_add(a, "p", "2"), 1);
    EXPECT_EQ(kx_Xml_node_property_set(a, "p", "3"), 2);
    ASSERT_EQ(a->propertyCount, 2u);
    EXPECT_STREQ(a->properties[0].value, "1");
    EXPECT_STREQ(a->properties[1].value, "3");
    // delete removes the last attribute with that name, leaving the first "p" (value "1"). Once no
    // attribute of that name is left it returns -1.
    EXPECT_EQ(kx_Xml_node_property_delete(a, "p"), 1);
    EXPECT_STREQ(kx_Xml_node_property_get(a, "p"), "1");
    EXPECT_EQ(kx_Xml_node_property_delete(a, "p"), 1);
    EXPECT_EQ(kx_Xml_node_property_delete(a, "p"), -1);
    // The top node takes no attributes, so add returns -1.
    EXPECT_EQ(kx_Xml_node_property_add(top(x), "p", "1"), -1);  // the document has no attributes

    // Ownership-taking forms.
    const char pair[] = "own\0ed";
    // One block holds the name and the value, split by the NUL at index 3. The call takes
    // ownership of the block, so the test never frees it.
    char *block = static_cast<char *>(malloc(sizeof pair));
    memcpy(block, pair, sizeof pair);
    EXPECT_EQ(kx_Xml_node_property_add__OI_2(a, block, block + 4), 1);
    char *block2 = static_cast<char *>(malloc(8));
    memcpy(block2, "own\0new", 8);
    // Replacing the existing "own" returns 2, as with the copying set.
    EXPECT_EQ(kx_Xml_node_property_set__OI_2(a, block2, block2 + 4), 2);
    EXPECT_STREQ(kx_Xml_node_property_get(a, "own"), "new");
    // The appended text is owned by the node after the call. Appending adds to the end of the
    // existing value.
    EXPECT_EQ(kx_Xml_node_add_value__OI_2(a, strdup("+2")), 1);
    EXPECT_EQ(value(a), "1+2");
    EXPECT_EQ(kx_Xml_node_add_value(a, "+3"), 1);
    EXPECT_EQ(value(a), "1+2+3");

    EXPECT_EQ(compact(x), std::string(kDecl) + "<root><a own=\"new\">1+2+3</a><b><c k=\"\">v</c></b></root>");

    // set_value drops the children.
    EXPECT_EQ(kx_Xml_node_set_value(x, b, "text"), 1);
    EXPECT_EQ(b->childCount, 0u);
    // The node takes ownership of the strdup result.
    EXPECT_EQ(kx_Xml_node_set_value__IO_3(x, a, strdup("owned")), 1);
    EXPECT_EQ(compact(x), std::string(kDecl) + "<root><a own=\"new\">owned</a><b>text</b></root>");
    // A null value clears it, and b is then written as an empty pair.
    EXPECT_EQ(kx_Xml_node_set_value(x, b, nullptr), 1);
    EXPECT_EQ(b->value, nullptr);

    // Delete one node; a node of another document is refused.
    Doc other(kx_Xml_new__IO());
    kx_XmlNode *foreign = kx_Xml_node_addChild(other.get(), nullptr, "f");
    // Deleting a node that belongs to another document returns -1 and leaves that document
    // unchanged.
    EXPECT_EQ(kx_Xml_node_delete(x, foreign), -1);
    EXPECT_EQ(other->childCount, 1u);
    // The top node itself cannot be deleted.
    EXPECT_EQ(kx_Xml_node_delete(x, top(x)), -1);
    EXPECT_EQ(kx_Xml_node_delete(x, a), 1);
    EXPECT_EQ(compact(x), std::string(kDecl) + "<root><b></b></root>");
    // Removes every child of root and returns 1.
    EXPECT_EQ(kx_Xml_node_delete_child(x, root), 1);
    EXPECT_EQ(root->childCount, 0u);
}

TEST(XmlEdit, AppendedElementTextIsFoundLater) {
    // The way a registry appends a record under a node and finds it again by a child's text.
    Doc d = load("<root><process><pid>1</pid></process></root>");
    // The lookup parses root and process lazily; pid stays unparsed inside process.
    kx_XmlNode *proc = kx_Xml_node_get_first(d.get(), nullptr, "root process");
    ASSERT_NE(proc, nullptr);
    for (int tid : {10, 11, 12}) {
        std::string rec = "<thread><name>t" + std::to_string(tid) + "</name><tid>" + std::to_string(tid) +
                          "</tid><child></child></thread>";
        // Each record is appended to process as raw text and parsed only when a lookup reaches it.
        ASSERT_EQ(kx_Xml_node_add_value(proc, rec.c_str()), 1);
    }
    // The search has to parse the appended text to reach the tid with the text "11".
    kx_XmlNode *tid = kx_Xml_node_get_first_with_a_value(d.get(), proc, "thread tid", "11");
    ASSERT_NE(tid, nullptr);
    kx_XmlNode *thread = tid->parent;
    EXPECT_EQ(value(kx_Xml_node_get_first(d.get(), thread, "name")), "t11");
    kx_XmlNode *child = kx_Xml_node_get_first(d.get(), thread, "child");
    ASSERT_NE(child, nullptr);
    // Appends under the child of the thread that will be deleted.
    kx_Xml_node_add_value(child, "<thread><tid>20</tid></thread>");
    // Deleting thread also removes its subtree, including the record appended under its child.
    EXPECT_EQ(kx_Xml_node_delete(d.get(), thread), 1);
    EXPECT_EQ(kx_Xml_node_get_first_with_a_value(d.get(), proc, "thread tid", "20"), nullptr);
    // Only the records for 10 and 12 remain.
    EXPECT_EQ(all(d.get(), proc, "thread").size(), 2u);
    kx_Xml_analyzeAll(d.get(), nullptr);
    EXPECT_EQ(compact(d.get()),
              std::string(kDecl) +
                  "<root><process><pid>1</pid><thread><name>t10</name><tid>10</tid><child></child></thread>"
                  "<thread><name>t12</name><tid>12</tid><child></child></thread></process></root>");
}

TEST(XmlEdit, DeleteByName) {
    // Elements named t are nested inside x, sit beside it, and are nested in each other.
    Doc d = load("<r><x><t><t>n</t></t><y>2</y></x><t>3</t><t>4</t></r>");
    kx_Xml_analyzeAll(d.get(), nullptr);
    // The first t in document order is the one inside x, and its nested t goes with it.
    EXPECT_EQ(kx_Xml_node_delete_by_leafName_first(d.get(), "t"), 1);  // first in document order
    EXPECT_EQ(compact(d.get()), std::string(kDecl) + "<r><x><y>2</y></x><t>3</t><t>4</t></r>");
    EXPECT_EQ(kx_Xml_node_delete_by_leafName_first(d.get(), "t"), 1);
    EXPECT_EQ(compact(d.get()), std::string(kDecl) + "<r><x><y>2</y></x><t>4</t></r>");
    Doc e = load("<r><t>1</t><x><t><t>n</t></t><y>2</y></x><t>3</t></r>");
    kx_Xml_analyzeAll(e.get(), nullptr);
    // The count is 3: the leading t, the t inside x and the trailing t. The t nested in the t
    // inside x is removed with its parent and not counted again.
    EXPECT_EQ(kx_Xml_node_delete_by_name(e.get(), "t"), 3u);  // the nested t goes with its parent
    EXPECT_EQ(compact(e.get()), std::string(kDecl) + "<r><x><y>2</y></x></r>");
    // With no match the by-leafName form returns 0, and the _first form returns 0 as well.
    EXPECT_EQ(kx_Xml_node_delete_by_leafName(e.get(), "t"), 0u);
    EXPECT_EQ(kx_Xml_node_delete_by_leafName_first(e.get(), "t"), 0);
    EXPECT_EQ(kx_Xml_node_delete_by_leafName(e.get(), "y"), 1u);
    EXPECT_EQ(compact(e.get()), std::string(kDecl) + "<r><x></x></r>");
}

// ------------------------------------------------------------------ hostile input

TEST(XmlMalformed, FallsBackToRawTextAndReports) {
    struct Case {
        const char *input;
        // 1 for a clean parse, -1 when part of the text could not be parsed and stays raw.
        int check;            // first full parse
        // A second parse of what is left can differ. In the "junk" row the dropped text leaves
        // nothing unparsed, so it returns 1.
        int again;            // a second parse of what is left
        // Written text that must be the same after both parses.
        const char *written;  // compact output after the parse
    } cases[] = {
        {"<r><a>1</a><b></r>", -1, -1, "<r><a>1</a><b></r>"},      // unclosed b stays raw in r
        {"<r><a>1</b></r>", -1, -1, "<r><a>1</b></r>"},            // mismatched: a never closes
        {"<r></x></r>", -1, -1, "<r></x></r>"},                    // stray closing tag
        {"<r><a/>junk<b/></r>", -1, 1, "<r><a></a><b></b></r>"},  // text between elements is dropped
        {"<r><a</r>", -1, -1, "<r><a</r>"},                        // tag without '>'
        {"<r>< a>1</a></r>", -1, -1, "<r>< a>1</a></r>"},          // blank after '<'
        {"<r><>x</></r>", -1, -1, "<r><>x</></r>"},
        {"<r x=\"1>2\">v</r>", 1, 1, "<r x=\"1>2\">v</r>"},       // '>' inside a quoted value
        {"<r><a>1</a>tail</r>", 1, 1, "<r><a>1</a>tail</r>"},     // text after the last element is kept
        {"<r><a x=\"unterminated>1</a></r>", -1, -1, "<r><a x=\"unterminated>1</a></r>"},
        {"<a><b></a></b>", -1, -1, "<a><b></a></b>"},              // b never closes inside a; a stray </b> after a
        {"<r><a\"b>1</a\"b></r>", -1, -1, "<r><a\"b>1</a\"b></r>"},  // a quote in a name: no element
        {"<r><b//></r>", -1, -1, "<r><b//></r>"},                   // a name ending in '/'
        {"<r><!DOCTYPE x><a/></r>", -1, -1, "<r><!DOCTYPE x><a/></r>"},
        {"<r><a k=\"1\" b<c=\"2\" j=x\"y\"/></r>", -1, 1, "<r><a k=\"1\"></a></r>"},  // pairs that would not read back
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        Doc d = load(c.input);
        ASSERT_TRUE(d);
        // Whatever the result, the unparsed part is kept in the tree and written back as it was
        // read.
        EXPECT_EQ(kx_Xml_analyzeAll_check(d.get(), nullptr), c.check);
        EXPECT_EQ(compact(d.get()), std::string(kDecl) + c.written);
        EXPECT_EQ(kx_Xml_analyzeAll_check(d.get(), nullptr), c.again);
        EXPECT_EQ(compact(d.get()), std::string(kDecl) + c.written);
    }
}

TEST(XmlMalformed, EveryTruncationIsSafe) {
    // Every prefix of this text is loaded, from the empty string to the whole text.
    const std::string full = std::string(kDecl) + "\n<!--c--><r k=\"v\"><a x=\"1\" y=\"2\">1</a><b><c>2</c><c/></b></r>";
    // Where the root element starts. A cut at or before this point can still parse cleanly.
    size_t rootStart = full.find("<r ");
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        Doc d = load(full.substr(0, n));
        // Some prefixes, such as one ending inside the declaration, are refused at load. Those are
        // skipped.
        if (!d) continue;
        // The result can be 1 or a negative code, depending on where the cut falls.
        int check = kx_Xml_analyzeAll_check(d.get(), nullptr);
        // Only the whole text, or a cut before the root element, parses cleanly.
        if (check == 1) {
            EXPECT_TRUE(n == full.size() || n <= rootStart) << full.substr(0, n);
        }
        if (n == full.size()) {
            EXPECT_EQ(check, 1);
        }
        // Whatever was read writes out and reads back to the same text.
        std::string out = compact(d.get());
        // A partly parsed document must still write text that the loader accepts.
        Doc again = load(out);
        ASSERT_TRUE(again);
        kx_Xml_analyzeAll(again.get(), nullptr);
        EXPECT_EQ(compact(again.get()), lowerDeclaration(out));
        // A lookup on the partly parsed remainder runs under the sanitizer. Its result is not
        // checked.
        kx_Xml_node_get_first(d.get(), nullptr, "r b c");
    }
}

TEST(XmlMalformed, NestingLimitKeepsDeepContentRaw) {
    // The rows sit exactly at the limit, one level over it, and far over it.
    for (uint32_t levels : {KX_XML_NESTING_LIMIT, KX_XML_NESTING_LIMIT + 1, 5000u}) {
        SCOPED_TRACE(levels);
        std::string in;
        for (uint32_t i = 0; i < levels; ++i) in += "<e>";
        in += "x";
        for (uint32_t i = 0; i < levels; ++i) in += "</e>";
        Doc d = load(in);
        ASSERT_TRUE(d);
        // Nesting past KX_XML_NESTING_LIMIT is reported as -2 rather than as a plain malformed -1.
        EXPECT_EQ(kx_Xml_analyzeAll_check(d.get(), nullptr), levels <= KX_XML_NESTING_LIMIT ? 1 : -2);
        kx_XmlNode *n = top(d.get());
        uint32_t depth = 0;
        // Walks the single chain down to its deepest parsed node.
        while (n->childCount) {
            ASSERT_EQ(n->childCount, 1u);
            n = n->children[0];
            ++depth;
        }
        // Parsing stops at the limit. With LIMIT + 1 levels, depth equals LIMIT and the deepest
        // value is "<e>x</e>".
        EXPECT_EQ(depth, std::min(levels, KX_XML_NESTING_LIMIT));
        EXPECT_EQ(n->depth, depth);
        if (levels > KX_XML_NESTING_LIMIT) {
            EXPECT_EQ(value(n).substr(0, 3), "<e>");
        }
        // Lookups stop at the limit as well.
        std::string path;
        // A path one step longer than the limit finds nothing, even where the raw text continues
        // deeper.
        for (uint32_t i = 0; i <= KX_XML_NESTING_LIMIT; ++i) path += "e ";
        EXPECT_EQ(kx_Xml_node_get_first(d.get(), nullptr, path.c_str()), nullptr);
        EXPECT_EQ(compact(d.get()), std::string(kDecl) + in);  // raw content is written back unchanged
    }
}

TEST(XmlMalformed, DeepBuiltTreeWritesAndFreesWithoutRecursion) {
    Doc d(kx_Xml_new__IO());
    kx_XmlNode *n = nullptr;
    // Each new node becomes the parent of the next one, and the first one hangs from the top.
    // Trees built in code are not held to the parse limit, which the 5000-level row above already
    // exceeds.
    for (int i = 0; i < 200000; ++i) n = kx_Xml_node_addChild(d.get(), n, "d");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->depth, 200000u);
    Text t(kx_Xml_to_string__IO(d.get(), nullptr, nullptr, 0));
    ASSERT_NE(t, nullptr);
    // Each empty node is written as "<d></d>", 7 characters, so the length is the declaration plus
    // 200000 * 7.
    EXPECT_EQ(strlen(t.get()), strlen(kDecl) + 200000 * 7);
}

// ------------------------------------------------------------------ size

TEST(XmlLarge, HundredThousandSiblings) {
    constexpr int N = 100000;
    std::string in = "<r>";
    // Every i element carries its index as both its k attribute and its text.
    for (int i = 0; i < N; ++i) in += "<i k=\"" + std::to_string(i) + "\">" + std::to_string(i) + "</i>";
    in += "</r>";
    {
        Doc d = load(in);  // lazy: the last of them by value, then everything
        // The value search scans lazily all the way to the last sibling.
        kx_XmlNode *last = kx_Xml_node_get_first_with_a_value(d.get(), nullptr, "r i", std::to_string(N - 1).c_str());
        ASSERT_NE(last, nullptr);
        EXPECT_STREQ(kx_Xml_node_property_get(last, "k"), std::to_string(N - 1).c_str());
        EXPECT_EQ(all(d.get(), nullptr, "r i").size(), static_cast<size_t>(N));
    }
    {
        Doc d = load(in);  // one element at a time
        kx_XmlNode *r = kx_Xml_node_resolve_next_childNode(d.get(), nullptr);
        ASSERT_NE(r, nullptr);
        int count = 0;
        while (kx_Xml_node_resolve_next_childNode(d.get(), r)) ++count;
        EXPECT_EQ(count, N);
    }
    Doc d = load(in);
    EXPECT_EQ(kx_Xml_analyzeAll_check(d.get(), nullptr), 1);
    ASSERT_EQ(d->children[0]->childCount, static_cast<uint32_t>(N));
    std::string out = text(d.get(), "\n", nullptr, 4);
    Doc again = load(out);
    kx_Xml_analyzeAll(again.get(), nullptr);
    expectSameTree(top(d.get()), top(again.get()), "doc");
    // Returns the number removed, all N, and r is left empty.
    EXPECT_EQ(kx_Xml_node_delete_by_name(d.get(), "i"), static_cast<uint32_t>(N));
    EXPECT_EQ(d->children[0]->childCount, 0u);
}

// Lazy parsing keeps views into the one copy of the text: however deep a lookup goes,
// and with an unparsed rest at every level, the document costs that copy plus its nodes.
TEST(XmlLarge, DeepLookupsStayAtOneCopyOfTheText) {
    // 200 nested elements named e0 to e199, with 1 MiB of text at the bottom.
    constexpr int kDepth = 200;
    std::string in, path;
    for (int i = 0; i < kDepth; ++i) {
        in += "<e" + std::to_string(i) + ">";
        path += "e" + std::to_string(i) + " ";
    }
    in += std::string(1u << 20, 'x');
    // Counts down from 199 to 0, closing the elements in reverse and adding an <s/> after each, so
    // every level keeps an unparsed remainder.
    for (int i = kDepth; i-- > 0;) in += "</e" + std::to_string(i) + "><s/>";  // a rest left raw at every level
    // 256 KiB for node records, well below the 1 MiB of text, so a second copy of the text would
    // break the bound.
    const size_t nodesBound = 256u << 10;  // 200 node records with their arrays, with room to spare

    struct Case {
        const char *label;
        // A plain function pointer: the lambdas below capture nothing, and kDepth, being
        // constexpr, can be read without capture.
        bool (*run)(kx_Xml *, const std::string &);
    } cases[] = {
        {"get_first", [](kx_Xml *d, const std::string &p) { return kx_Xml_node_get_first(d, nullptr, p.c_str()) != nullptr; }},
        {"get_all", [](kx_Xml *d, const std::string &p) { return all(d, nullptr, p.c_str()).size() == 1; }},
        {"resolve_next",
         [](kx_Xml *d, const std::string &) {
             kx_XmlNode *n = nullptr;
             // Each call resolves the one child of the previous node, starting from the top.
             for (int i = 0; i < kDepth; ++i)
                 if ((n = kx_Xml_node_resolve_next_childNode(d, n)) == nullptr) return false;
             // The deepest element's value must be the whole 1 MiB of x.
             return n->valueLength == (1u << 20);
         }},
        {"analyzeAll", [](kx_Xml *d, const std::string &) { return kx_Xml_analyzeAll_check(d, nullptr) == 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Heap use is measured before the load, after the load, and after the lookup.
        size_t before = kxtest::heapInUse();
        Doc d = load(in);
        ASSERT_TRUE(d);
        size_t loaded = kxtest::heapInUse();
        // Loading may cost one copy of the input plus node records.
        EXPECT_LE(loaded - before, in.size() + nodesBound);
        ASSERT_TRUE(c.run(d.get(), path));
        size_t after = kxtest::heapInUse();
        // The lookup itself may add only node records, not more copies of the text.
        EXPECT_LE(after - loaded, nodesBound) << "grew by " << (after - loaded) << " bytes";
    }
}

TEST(XmlLarge, BigTextAndManyAttributes) {
    std::string big(10u << 20, 'x');
    Doc d = load("<r><t>" + big + "</t></r>");
    EXPECT_EQ(kx_Xml_analyzeAll_check(d.get(), nullptr), 1);
    EXPECT_EQ(d->children[0]->children[0]->valueLength, big.size());
    // 14 is the tag text around the big value: "<r>" and "<t>" give 6, and "</t>" and "</r>" give
    // 8.
    EXPECT_EQ(compact(d.get()).size(), strlen(kDecl) + big.size() + 14);

    std::string tag = "<r";
    for (int i = 0; i < 50000; ++i) tag += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    // a7 and a40000 appear a second time at the end of the same tag.
    tag += " a7=\"again\" a40000=\"late\"></r>";
    Doc many = load(tag);
    kx_Xml_analyzeAll(many.get(), nullptr);
    kx_XmlNode *r = many->children[0];
    // A repeated name replaces the earlier value in parsing, so the count stays at 50000.
    EXPECT_EQ(r->propertyCount, 50000u);  // repeated names replace
    EXPECT_STREQ(kx_Xml_node_property_get(r, "a7"), "again");
    EXPECT_STREQ(kx_Xml_node_property_get(r, "a40000"), "late");
    EXPECT_STREQ(kx_Xml_node_property_get(r, "a49999"), "49999");
}

}  // namespace
