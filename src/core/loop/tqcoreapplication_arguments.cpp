// The command-line argument table of TqCoreApplication. The grammar is forgiving and rejects
// nothing: "--key=value", "--key value", "-key value", and free words that extend the value of the
// key before them.
#include "core/loop/tqcoreapplication.h"

namespace {

// The next argument is taken as the value unless it begins with "-"; an empty one is taken too.
TqString takeValue(int argc, char** argv, int& i) {
    if (i + 1 >= argc)
        return TqString();
    const TqString next(argv[i + 1]);
    if (next.startsWith("-"))
        return TqString();
    ++i;
    return next;
}

} // namespace

void TqCoreApplication::parseArguments(int argc, char** argv) {
    if (argc < 2 || !argv)
        return;
    TqString lastKey;
    for (int i = 1; i < argc; ++i) {
        const TqString argument(argv[i]); // a null entry counts as the empty text
        if (argument.startsWith("--")) {
            const long long eq = argument.indexOf('=');
            if (eq >= 0) {
                const TqString key = argument.mid(2, static_cast<int>(eq) - 2);
                arguments_[key] = argument.mid(static_cast<int>(eq) + 1, -1);
                lastKey = key;
            } else {
                const TqString key = argument.mid(2, -1);
                arguments_[key] = takeValue(argc, argv, i);
                lastKey = key;
            }
        } else if (argument.startsWith("-")) {
            const TqString key = argument.mid(1, -1);
            arguments_[key] = takeValue(argc, argv, i);
            lastKey = key;
        } else if (!lastKey.isEmpty()) {
            TqString& value = arguments_[lastKey];
            value = value + " " + argument;
        }
    }
}

TqString TqCoreApplication::getArgument(const TqString& key, const TqString& defaultValue) const {
    auto it = arguments_.find(key);
    return it == arguments_.end() ? defaultValue : it->second;
}

bool TqCoreApplication::hasArgument(const TqString& key) const {
    return arguments_.contains(key);
}
