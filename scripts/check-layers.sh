#!/usr/bin/env bash
# Keeps the code's dependencies pointing one way, judged by the #include lines of src/ and backend/.
# The layers, lowest first (docs/architecture-layers.md says what each folder holds):
#
#   types       types/, models/, constants/
#   utils       utils/, feature_flags.*
#   the middle, lowest first:
#   base        tool.*, tool_registry.*, received_tool_call.* (the tool interface and its registry),
#               tasks/, memdir/domain/ and memdir/data/ (the memory's records, files and paths)
#   services    services/
#   prompts     prompts/, memdir/ (the rest of the memory: its application, sync and prompts)
#   plugins     plugin_system/
#   tools       tools/ (the model's tools)
#   query       query/ (the turn loop and the agent service)
#   chat        chat_session/ (the chat session controller and its logic)
#   composition bootstrap/ (the scopes and compositions that wire the layers below together)
#   app         app/ (the interface)
#   entry       entrypoints/ (main and the start-up)
#
# - A file includes only its own layer and the layers below it.
# - types/ and models/ use each other and, of utils/, only the leaf helpers: JSON, errors, log, text.
# - utils/ uses utils/, the types layer and the feature flags; a helper that needs a tool, task or
#   service takes an interface or a callback that the composition fills in.
# - Process-wide start-up state (bootstrap/startup_state) is read by the compositions and passed
#   down; main() fills the start-up's seams.
# - backend/ shares only utils/ with the application.
# - Every folder and file at the top of src/ has a layer: a new one without a layer fails the check.
#
# The backend's layers, lowest first:
#
#   store       store/ (the database, its SQL, the rows of the tables and their registry, the keys)
#   tables      tables/ (the tables, procedures and buckets every installation declares)
#   scheduler   scheduler/ (owners, fair queues, shares and counted limits, the turns of a job on the
#               writer; the request as they see it)
#   service     service/ (auth, REST, storage, realtime, functions and the model proxy; not "services/",
#               which a test that sees both would read as the app's)
#   queues      queues/ (the writers' queue and the readers', which run the service's requests in turn)
#   connections connections/ (the HTTP server and request framing)
#   entry       main.cpp
#
# - A backend file includes only its own layer and the layers below it, each by its folder
#   ("store/row_store.h"); a lower one that needs something of a higher one takes an interface,
#   a callback or a plain struct.
# - Only main.cpp sits at the top of backend/ beside the build list and postgres/ (its schema).
# Prints each offence and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
report() {
    echo "layering: $1"
    status=1
}

# Sets layer and rank for a path below src/ (judged by its first component); layer is empty for a
# path of no layer. (Variables, not output: the check runs once per include line.)
layer_of() {
    case $1 in
    types/* | models/* | constants/*) layer=types rank=0 ;;
    utils/* | feature_flags.*) layer=utils rank=1 ;;
    tool.* | tool_registry.* | received_tool_call.* | tasks/* | memdir/domain/* | memdir/data/*) layer=base rank=2 ;;
    services/*) layer=services rank=3 ;;
    prompts/* | memdir/*) layer=prompts rank=4 ;;
    plugin_system/*) layer=plugins rank=5 ;;
    tools/*) layer=tools rank=6 ;;
    query/*) layer=query rank=7 ;;
    chat_session/*) layer=chat rank=8 ;;
    bootstrap/*) layer=composition rank=9 ;;
    app/*) layer=app rank=10 ;;
    entrypoints/*) layer=entry rank=11 ;;
    *) layer='' rank=0 ;;
    esac
}

# Sets layer and rank for a path below backend/; layer is empty for a path of no layer.
backend_layer_of() {
    case $1 in
    store/*) layer=store rank=0 ;;
    tables/*) layer=tables rank=1 ;;
    scheduler/*) layer=scheduler rank=2 ;;
    service/*) layer=service rank=3 ;;
    queues/*) layer=queues rank=4 ;;
    connections/*) layer=connections rank=5 ;;
    main.cpp) layer=entry rank=6 ;;
    *) layer='' rank=0 ;;
    esac
}

for entry in backend/*; do
    name=${entry#backend/}
    [[ $name == CMakeLists.txt || $name == postgres ]] && continue
    [[ -d $entry ]] && backend_layer_of "$name/x" || backend_layer_of "$name"
    [[ -n $layer ]] || report "backend/$name has no layer: move it into the folder of its layer"
done

# Every entry at the top of src/ needs a layer; the build list itself is none of the code's.
for entry in src/*; do
    name=${entry#src/}
    [[ $name == CMakeLists.txt ]] && continue
    [[ -d $entry ]] && layer_of "$name/x" || layer_of "$name"
    [[ -n $layer ]] || report "src/$name has no layer: give it one in scripts/check-layers.sh"
done

check_include() {
    local file=$1 target=$2 layer rank from_layer from_rank
    if [[ $file == backend/* ]]; then
        [[ $target == utils/* ]] && return
        backend_layer_of "${file#backend/}"
        from_layer=$layer from_rank=$rank
        [[ -n $from_layer ]] || return 0  # reported above as a file of no layer
        backend_layer_of "$target"
        if [[ -z $layer || ! -f backend/$target ]]; then
            report "$file includes \"$target\": the backend shares only utils/ with the app, and names its own files by their folder"
        elif ((rank > from_rank)); then
            report "$file includes \"$target\": the backend's $from_layer layer sits below its $layer layer"
        fi
        return
    fi
    layer_of "${file#src/}"
    from_layer=$layer from_rank=$rank
    [[ -n $from_layer ]] || return 0  # reported above as a folder of no layer
    # A bare name is a file of the same folder, or of the top of src/.
    layer_of "$target"
    [[ -n $layer ]] || return 0
    case $from_layer in
    types)
        case $target in
        types/* | models/* | constants/* | utils/json.h | utils/errors.h | utils/*_errors.h | utils/log.h | utils/text.h) ;;
        *) report "$file includes \"$target\": types and models use only each other and the JSON, error, log and text helpers" ;;
        esac ;;
    utils)
        ((rank <= from_rank)) ||
            report "$file includes \"$target\": helpers take interfaces or callbacks instead of reaching into higher layers" ;;
    *)
        ((rank <= from_rank)) || report "$file includes \"$target\": the $from_layer layer sits below the $layer layer" ;;
    esac
}

# One pass over every quoted include: "file:target" lines.
while IFS=: read -r file target; do
    check_include "$file" "$target"
done < <(grep -rH --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src backend |
    sed -E 's/^([^:]*):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1:\2/' | sort)

if [[ $status -eq 0 ]]; then echo "layering: ok"; fi
exit $status
