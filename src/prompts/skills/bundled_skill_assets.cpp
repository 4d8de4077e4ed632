/*
 * Holds the bundled skill documents as UTF-16 string literals in one constant table and returns a
 * document by its path. A lookup scans the table, compares paths and copies the matching literal
 * into a QString; no file is read and no state is kept between calls. Some texts are templates:
 * placeholders such as {{sessionMemory}} and ${TL_USER_SKILLS_DIR} come back unchanged, so a
 * caller that needs values there has to fill them in after loading.
 */
#include "prompts/skills/bundled_skill_assets.h"

namespace tl {

namespace {

// One row of the table: a path and the document stored under it. Both members point to string
// literals, which live as long as the program, so a row owns nothing and nothing has to be freed.
// The table fills the members by position, so swapping or inserting members means changing each
// row.
struct SkillAsset {
    // The complete lookup key, with the assets/skills/ prefix and the file name. It is compared as
    // Latin-1, so a path must stay within that range; a UTF-8 path with other characters would be
    // read byte by byte and not match.
    const char *path;
    // Ends at its first zero character, since no length is stored beside it; a zero inside a text
    // would cut off the rest on loading. The u prefix on the literals gives the UTF-16 units that
    // the conversion in the lookup expects, so characters outside ASCII can be used here.
    const char16_t *text;
};

// Neighbouring literals are joined without a separator, so a document line needs its own \n, and a
// piece without one runs on into the next, as in the long hook paragraph of update-config. Each
// SKILL.md text opens with a front matter block whose name equals its directory. The pages under
// verify/examples have no such block; the verify text names them by relative path, so renaming one
// means changing that text too. Paths must be unique, as a second row with the same path is never
// reached.
const SkillAsset kSkillAssets[] = {
    {"assets/skills/vision-analysis/SKILL.md",
     u"---\n"
     u"name: vision-analysis\n"
     u"description: Look closely at the images the user attached and answer questions about them\n"
     u"when_to_use: The user sent one or more images and asks about what they show\n"
     u"---\n"
     u"# Vision analysis\n\n"
     u"Examine every attached image before answering.\n\n"
     u"1. Describe what each image shows: objects, text, layout, colours and anything unusual.\n"
     u"2. Transcribe visible text exactly, keeping tables and code in their layout.\n"
     u"3. Answer the user's question from what is visible; say plainly when something cannot be read or is ambiguous.\n"
     u"4. Do not invent details that the images do not show.\n"},
    {"assets/skills/orchard-recording/SKILL.md",
     u"---\n"
     u"name: orchard-recording\n"
     u"description: Record orchard work (care, treatments, observations) against the user's trees\n"
     u"when_to_use: The user reports work done in the orchard or something observed on a tree\n"
     u"domains: [orchard]\n"
     u"---\n"
     u"# Orchard recording\n\n"
     u"Turn the user's report into care-log entries.\n\n"
     u"1. Identify the tree or group of trees; ask when it is unclear which one is meant.\n"
     u"2. Identify the kind of work (watering, fertilising, pruning, spraying, harvest, observation) and the date (today when none is given).\n"
     u"3. Record amounts, products and doses exactly as the user gave them; never guess a dose.\n"
     u"4. Confirm briefly what was recorded.\n"},
    {"assets/skills/cooking-recipes/SKILL.md",
     u"---\n"
     u"name: cooking-recipes\n"
     u"description: Find, adapt and write down recipes with what the user has in the kitchen\n"
     u"when_to_use: The user asks what to cook, wants a recipe adapted, or wants to save a recipe\n"
     u"domains: [cooking]\n"
     u"---\n"
     u"# Cooking recipes\n\n"
     u"1. Check the user's condiment inventory and appliances before suggesting a recipe.\n"
     u"2. Give ingredients with amounts, then numbered steps with times and temperatures.\n"
     u"3. When adapting, say what changed and why (missing ingredient, appliance, diet).\n"
     u"4. Offer to save the recipe when the user likes it.\n"},
    {"assets/skills/inventory-management/SKILL.md",
     u"---\n"
     u"name: inventory-management\n"
     u"description: Keep the user's shared inventory (supplies, condiments, materials) up to date\n"
     u"when_to_use: The user bought, used up or counted supplies\n"
     u"domains: [orchard, cooking]\n"
     u"---\n"
     u"# Inventory management\n\n"
     u"1. Match each item the user mentions with an existing inventory entry before creating a new one.\n"
     u"2. Update quantities with their units; never mix units without converting.\n"
     u"3. Point out items that are running low.\n"
     u"4. Summarise the changes made.\n"},
    {"assets/skills/simplify/SKILL.md",
     u"---\n"
     u"name: simplify\n"
     u"description: Review recently changed code for needless complexity and simplify it\n"
     u"when_to_use: After writing or changing code, to make it shorter and clearer without changing behaviour\n"
     u"---\n"
     u"# Simplify\n\n"
     u"Review the code changed in this session.\n\n"
     u"1. Look for duplication, dead code, needless indirection and over-general abstractions.\n"
     u"2. Prefer the standard library and existing helpers of the project over new code.\n"
     u"3. Keep behaviour identical; run the tests after each change.\n"
     u"4. Report what was simplified and what was left alone on purpose.\n"},
    {"assets/skills/remember/SKILL.md",
     u"---\n"
     u"name: remember\n"
     u"description: Save a fact, preference or decision the user wants remembered in later conversations\n"
     u"when_to_use: The user asks to remember something or states a lasting preference\n"
     u"---\n"
     u"# Remember\n\n"
     u"1. Restate the fact in one short, self-contained sentence.\n"
     u"2. Store it in long-term memory, replacing an older note that it contradicts.\n"
     u"3. Never store passwords, keys or other secrets.\n"
     u"4. Confirm what was saved.\n"},
    {"assets/skills/skillify/SKILL.md",
     u"---\n"
     u"name: skillify\n"
     u"description: Turn the process followed in this conversation into a reusable skill\n"
     u"when_to_use: The user wants to repeat what was done in this conversation as a skill\n"
     u"---\n"
     u"# Skillify\n\n"
     u"Write a new skill that captures the process of this conversation.\n\n"
     u"{{userDescriptionBlock}}\n\n"
     u"## Session memory\n\n{{sessionMemory}}\n\n"
     u"## The user's messages\n\n{{userMessages}}\n\n"
     u"## Steps\n\n"
     u"1. Identify the repeatable steps, their inputs and the checks that showed success.\n"
     u"2. Choose a short kebab-case name and a one-line description.\n"
     u"3. Write the skill to ${TL_USER_SKILLS_DIR}/<name>/SKILL.md with frontmatter (name, description, when_to_use, arguments when it takes any).\n"
     u"4. Show the user the skill and how to run it.\n"},
    {"assets/skills/update-config/SKILL.md",
     u"---\n"
     u"name: update-config\n"
     u"description: Change the application's settings, hooks and MCP server configuration\n"
     u"when_to_use: The user asks to change a setting, add or change a hook, or configure an MCP server\n"
     u"---\n"
     u"# Update configuration\n\n"
     u"Change only what the user asked for and keep everything else as it is.\n\n"
     u"## Settings\n\n"
     u"Settings are changed with the settings tool. The default settings document is:\n\n"
     u"```json\n{{settingsDefaultJson}}\n```\n\n"
     u"<!-- HOOKS_ONLY_START -->\n"
     u"## Hooks\n\n"
     u"Hooks live in the settings under \"hooks\": an object from event name (PreToolUse, PostToolUse, "
     u"UserPromptSubmit, Stop, SessionStart, ...) to a list of matcher groups, each {\"matcher\": \"ToolName|Other\", "
     u"\"hooks\": [{\"type\": \"command\", \"command\": \"...\", \"timeout\": 60}]}.\n"
     u"A command hook reads the event as JSON on standard input; exit code 2 blocks the action and its standard error "
     u"goes to the model.\n"
     u"<!-- HOOKS_ONLY_END -->\n\n"
     u"## MCP servers\n\n"
     u"- User servers: {{mcpConfigPath}}\n"
     u"- Project servers (shared): {{projectMcpConfigPath}}\n"
     u"- Project servers (this device only): {{localMcpConfigPath}}\n\n"
     u"Each file holds {\"mcpServers\": {\"<name>\": {\"command\": \"...\", \"args\": []}}} or a \"url\" for remote servers.\n"},
    {"assets/skills/verify/SKILL.md",
     u"---\n"
     u"name: verify\n"
     u"description: Verify that a change really works by running it, not only by reading it\n"
     u"when_to_use: After implementing a change, before telling the user it is done\n"
     u"---\n"
     u"# Verify\n\n"
     u"Prove the change works by exercising it.\n\n"
     u"1. Decide what observable behaviour shows success.\n"
     u"2. For a command-line program follow examples/cli.md; for a server follow examples/server.md.\n"
     u"3. Run the checks, read the output, and fix what fails.\n"
     u"4. Report exactly what was run and what it showed.\n"},
    {"assets/skills/verify/examples/cli.md",
     u"# Verifying a command-line program\n\n"
     u"1. Build it.\n"
     u"2. Run it with typical arguments and check the output and the exit code.\n"
     u"3. Run it with a wrong argument and check the error message and a non-zero exit code.\n"},
    {"assets/skills/verify/examples/server.md",
     u"# Verifying a server\n\n"
     u"1. Start it in the background on a free port and wait until it answers.\n"
     u"2. Send a request for the changed behaviour (curl) and check status and body.\n"
     u"3. Stop the server and check its log for errors.\n"},
    {"assets/skills/run-skill-generator/SKILL.md",
     u"---\n"
     u"name: run-skill-generator\n"
     u"description: Create a new skill from the user's description of a task\n"
     u"when_to_use: The user wants a new skill and describes what it should do\n"
     u"---\n"
     u"# Skill generator\n\n"
     u"1. Ask for anything essential that is missing: what the skill does, when to use it, its inputs.\n"
     u"2. Choose a short kebab-case name.\n"
     u"3. Write ${TL_USER_SKILLS_DIR}/<name>/SKILL.md with frontmatter (name, description, when_to_use, arguments) and clear numbered steps.\n"
     u"4. Tell the user how to run it with a slash command.\n"},
};

}  // namespace

// Returns a fresh copy on each call, so a caller may edit the text, for example to fill
// placeholders, without touching the table. The path has to be given in full:
// "assets/skills/verify/SKILL.md" finds the verify text, while "verify/SKILL.md" or a path with a
// leading slash finds nothing.
std::optional<QString> loadBundledSkillAsset(const QString &assetPath) {
    // A linear scan that stops at the first equal path. The comparison respects case, so
    // "skill.md" does not match "SKILL.md". Only the matching text is converted, so the size of
    // the other documents does not slow a call.
    for (const SkillAsset &asset : kSkillAssets)
        if (assetPath == QLatin1String(asset.path)) return QString::fromUtf16(asset.text);
    // An unknown path is reported as nothing rather than as an empty text, so the caller can tell
    // a missing document from an empty one.
    return std::nullopt;
}

}  // namespace tl
