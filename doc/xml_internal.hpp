// Internals of the XML reader that the library's own loaders reach.
#pragma once

namespace kx::xml {

// While one lives on a thread, the reader's records about malformed text on that thread keep
// their place but leave the text itself out: a loader of files that may hold secrets
// (passwords in a configuration) uses it around its reads.
class SnippetsWithheld {
public:
    SnippetsWithheld();
    ~SnippetsWithheld();
    SnippetsWithheld(const SnippetsWithheld &) = delete;
    SnippetsWithheld &operator=(const SnippetsWithheld &) = delete;
};

}  // namespace kx::xml
