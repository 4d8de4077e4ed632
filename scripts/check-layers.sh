#!/usr/bin/env bash
# Keeps the code's dependencies pointing one way, judged by the #include lines of src/ and backend/:
#
#   types/, models/  <-  utils/  <-  tools/, tasks/, services/  <-  query/ (turn loop, agent service)  <-  app/, entrypoints/
#
# - types/ and models/ use each other and, of utils/, only the leaf helpers: JSON, errors, log, text.
# - utils/ uses utils/, types/, models/, constants/ and the feature flags; a helper that needs a
#   tool, task or service takes an interface or a callback that the composition fills in.
# - tools/, tasks/, services/ (and the tool interface and registry at the top of src/) never use
#   query/ or app/.
# - query/ never uses app/ or entrypoints/.
# - backend/ shares only utils/ with the application.
# Prints each offending include and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
report() {
    echo "layering: $1 includes \"$2\": $3"
    status=1
}

check_file() {
    local file=$1 layer target
    case $file in
    src/types/* | src/models/*) layer=types ;;
    src/utils/*) layer=utils ;;
    src/tools/* | src/tasks/* | src/services/* | src/tool.* | src/tool_registry.*) layer=services ;;
    src/query/*) layer=query ;;
    backend/*) layer=backend ;;
    *) return 0 ;;
    esac
    while IFS= read -r target; do
        case $layer in
        types)
            case $target in
            types/* | models/* | utils/json.h | utils/errors.h | utils/*_errors.h | utils/log.h | utils/text.h) ;;
            *) report "$file" "$target" "types and models use only each other and the JSON, error, log and text helpers" ;;
            esac ;;
        utils)
            case $target in
            utils/* | types/* | models/* | constants/* | feature_flags.h) ;;
            *) report "$file" "$target" "helpers take interfaces or callbacks instead of reaching into higher layers" ;;
            esac ;;
        services)
            case $target in
            query/* | app/*) report "$file" "$target" "tools, tasks and services sit below the turn loop and the interface" ;;
            esac ;;
        query)
            case $target in
            app/* | entrypoints/*) report "$file" "$target" "the turn loop and agent service sit below the interface" ;;
            esac ;;
        backend)
            case $target in
            */*) case $target in utils/*) ;; *) report "$file" "$target" "the backend shares only utils/ with the app" ;; esac ;;
            esac ;;
        esac
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

while IFS= read -r -d '' file; do
    check_file "$file"
done < <(find src backend -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [[ $status -eq 0 ]]; then echo "layering: ok"; fi
exit $status
