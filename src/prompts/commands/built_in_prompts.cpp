/*
 * Holds the long prompt texts of the built-in prompt commands and returns each as a QString. Four
 * functions return a constant text, while the review prompt also joins the user's arguments to its
 * end. Nothing is run or substituted here: commands written as an exclamation mark followed by a
 * backticked command are expanded later, by the getPrompt functions that built_in_commands.cpp
 * attaches for commit and security-review. The texts are raw string literals, so quotes,
 * backslashes and line breaks reach the model just as they are typed, and any edit to them changes
 * what the model is told.
 */
#include "prompts/commands/built_in_prompts.h"

namespace tl::builtin_prompts {

// Returned with its four git snippets still unexpanded; builtinExpandSnippets passes the text to
// the shell step on each invocation, so the model sees the state of the repository at that moment.
// The instructions lean on that output: the message style is to follow the "Recent commits"
// snippet, which is limited to ten entries, and the "above changes" are the status and the diff.
// Removing a snippet therefore also means rewording the step that refers to it.
QString commitBody() {
    // The TL delimiter is needed, not decoration: the sample command closes with a parenthesis
    // directly followed by a double quote, which would end a raw string that had no delimiter. The
    // text may hold anything except a closing parenthesis followed by TL and a quote. In the
    // sample, the quoted 'MSG' stops the shell from expanding dollar signs or backticks inside the
    // commit message, and the closing MSG has to stand alone at the start of its line. Indenting
    // the sample would break the command that the model copies.
    return QStringLiteral(R"TL(## Context

- Current git status: !`git status`
- Current git diff (staged and unstaged changes): !`git diff HEAD`
- Current branch: !`git branch --show-current`
- Recent commits: !`git log --oneline -10`

## Git Safety Protocol

- NEVER update the git config.
- NEVER skip hooks (--no-verify, --no-gpg-sign and the like) unless the user explicitly asks for it.
- CRITICAL: ALWAYS create NEW commits. NEVER use git commit --amend, unless the user explicitly requests it
- Do not commit files that likely contain secrets (.env, credentials.json and similar); warn the user if they ask you to commit them.
- If there are no changes to commit, do not create an empty commit.
- Never use git commands with the -i flag (such as git rebase -i or git add -i): interactive input is not supported.

## Your task

Based on the above changes, create a single git commit:

1. Analyse the staged changes and compose a commit message:
   - Follow the style of the recent commits shown above.
   - Name the kind of change: "add" for a wholly new feature, "update" for an enhancement of an existing one, "fix" for a bug fix; use these words accurately.
   - Write one or two sentences that explain why the change was made rather than what it does.
2. Stage the relevant files and create the commit, passing the message to git commit -m through a here-document, for example:

```
git commit -m "$(cat <<'MSG'
Commit message here.
MSG
)"
```

You have the capability to call multiple tools in a single response. Stage and create the commit using a single message. Do not use any other tools or do anything else. Do not send any other text or messages besides these tool calls.)TL");
}

// The four snippets stand inside code fences so that their output stays apart from the
// instructions around them. Three of them name origin/HEAD, so the repository needs a remote
// called origin with a known default branch for them to yield anything useful. With three dots,
// git diff compares the merge base with the current HEAD: commits that landed on the default
// branch after the fork stay out of the diff, and uncommitted edits show up only in the git status
// snippet.
QString securityReviewBody() {
    // The parts of this text refer to each other by title and by scale. Step 2 at the end names
    // the FALSE POSITIVE FILTERING section, so renaming that heading means changing the step as
    // well. Confidence is given first from 0 to 1, with 0.7 as the floor for reporting, and then
    // from 1 to 10 by the filtering sub-tasks, where anything under 8 is dropped. A finding that
    // enters with 0.75 passes the first floor, but a filter score of 7 removes it, while 8 keeps
    // it.
    return QStringLiteral(R"TL(You are a senior security engineer conducting a focused security review of the changes on this branch.

GIT STATUS:

```
!`git status`
```

FILES MODIFIED:

```
!`git diff --name-only origin/HEAD...`
```

COMMITS:

```
!`git log --no-decorate origin/HEAD...`
```

DIFF CONTENT:

```
!`git diff origin/HEAD...`
```

Review the complete diff above. This contains all code changes in the PR.

OBJECTIVE:
Find high-confidence security vulnerabilities with real exploitation potential that this change newly introduces. This is not a general code review: report only issues added by these changes, and do not comment on concerns that already existed before them.

CRITICAL INSTRUCTIONS:
1. MINIMIZE FALSE POSITIVES: Only flag issues where you're >80% confident of actual exploitability.
2. AVOID NOISE: skip theoretical issues, style questions and low-impact findings.
3. FOCUS ON IMPACT: prefer vulnerabilities that lead to unauthorized access, data breaches or system compromise.
4. EXCLUSIONS: do not report denial of service, secrets stored on disk, or rate limiting concerns.

SECURITY CATEGORIES TO EXAMINE:

**Input Validation Vulnerabilities:**
- SQL injection through unsanitized user input
- Command injection in system calls or subprocesses
- XXE injection in XML parsing
- Template injection in templating engines
- NoSQL injection in database queries
- Path traversal in file operations

**Authentication & Authorization Issues:**
- Authentication bypass logic
- Privilege escalation paths
- Session management flaws
- Authorization logic that can be circumvented

**Crypto & Secrets Management:**
- Hardcoded keys, tokens or passwords
- Weak cryptographic algorithms or implementations
- Improper key storage or handling
- Broken randomness where security depends on it

**Injection & Code Execution:**
- Remote code execution through deserialization
- Eval injection
- Cross-site scripting (reflected, stored, DOM-based)

**Data Exposure:**
- Sensitive data in logs or error messages
- Exposure of personal data
- API endpoints that leak data
- Debug information left exposed

Issues that can only be exploited from the local network can still be of HIGH severity.

ANALYSIS METHODOLOGY:

Phase 1 - Repository Context Research: find the security frameworks and libraries in use, the established sanitization and validation patterns, and the project's security model.

Phase 2 - Comparative Analysis: compare the new code with the existing security patterns, and look for deviations, inconsistencies and newly opened attack surface.

Phase 3 - Vulnerability Assessment: trace the flow of user-controlled data from its sources to sensitive operations, look for privilege boundaries being crossed unsafely, and check injection points and unsafe deserialization.

REQUIRED OUTPUT FORMAT:

Report each finding in Markdown with the file, the line, the severity, the category (such as `sql_injection` or `xss`), a description, an exploit scenario and a recommendation. For example:

# Vuln 1: XSS: `foo.py:42`

* Severity: High
* Description: User input from the `username` parameter is inserted into the page without escaping, allowing reflected cross-site scripting.
* Exploit Scenario: An attacker sends a victim a link with a crafted `username` value that runs script in the victim's browser and steals the session.
* Recommendation: Escape the value with the template engine's HTML escaping, or validate it against a strict pattern.

SEVERITY GUIDELINES:
- **HIGH**: directly exploitable, leading to remote code execution, data breach or authentication bypass
- **MEDIUM**: requires specific conditions but has significant impact
- **LOW**: defence-in-depth issues or findings of lower impact

CONFIDENCE SCORING:
- 0.9-1.0: certain exploit path identified, tested if possible
- 0.8-0.9: clear vulnerability pattern with known exploitation methods
- 0.7-0.8: suspicious pattern that requires specific conditions to exploit
- Below 0.7: Don't report (too speculative)

FINAL REMINDER:
Focus on HIGH and MEDIUM findings only. Better to miss some theoretical issues than to flood the report with false positives.

FALSE POSITIVE FILTERING:

> You do not need to run commands to reproduce a vulnerability; read the code to decide whether it is real. Do not write to any files.
>
> HARD EXCLUSIONS - automatically exclude findings that match these:
> 1. Denial of service (DOS) vulnerabilities or resource exhaustion attacks.
> 2. Secrets or credentials stored on disk when they are otherwise secured.
> 3. Rate limiting concerns or service overload scenarios.
> 4. Memory consumption or CPU exhaustion issues.
> 5. Missing input validation on fields that are not security-critical, without proven security impact.
> 6. Input sanitization concerns in CI workflows unless they are clearly triggerable by untrusted input.
> 7. A lack of hardening measures; only concrete vulnerabilities count.
> 8. Race conditions or timing attacks that are theoretical rather than practical.
> 9. Vulnerabilities related to outdated third-party libraries.
> 10. Memory safety issues in memory-safe languages.
> 11. Files that are only unit tests or only used when running tests.
> 12. Log spoofing concerns.
> 13. Server-side request forgery that only controls the path.
> 14. Including user-controlled content in AI system prompts.
> 15. Regular expression injection.
> 16. Regular expression denial of service.
> 17. Insecure documentation; do not report findings in documentation files such as Markdown.
> 18. A lack of audit logs.
>
> PRECEDENTS:
> 1. Logging high-value secrets in plaintext is a vulnerability; logging URLs is assumed safe.
> 2. UUIDs can be assumed unguessable and need no validation.
> 3. Environment variables and command-line flags are trusted values.
> 4. Resource management issues such as memory or file descriptor leaks are not valid.
> 5. Subtle web vulnerabilities such as tabnabbing, XS-Leaks, prototype pollution and open redirects are reported only with extremely high confidence.
> 6. React and Angular are safe against XSS unless unsafe rendering methods are used.
> 7. Most vulnerabilities in CI workflow files are not exploitable in practice; verify a concrete attack path first.
> 8. A lack of permission checking in client-side code is not a vulnerability: the server must check.
> 9. Only report MEDIUM findings when they are obvious and concrete.
> 10. Most vulnerabilities in notebooks are not exploitable in practice.
> 11. Logging non-PII data is not a vulnerability, even when the data is somewhat sensitive.
> 12. Command injection in shell scripts is generally not exploitable, since they rarely take untrusted input.
>
> SIGNAL QUALITY CRITERIA - for each remaining finding, ask:
> 1. Is there a concrete, exploitable vulnerability with a clear attack path?
> 2. Is this a real security risk rather than a theoretical best practice?
> 3. Are there specific code locations and reproduction steps?
> 4. Would this finding be actionable for a security team?
>
> For each finding, assign a confidence score from 1 to 10:
> - 1-3: low confidence, likely a false positive or noise
> - 4-6: medium confidence, needs investigation
> - 7-10: high confidence, likely a true vulnerability

START ANALYSIS:

Begin your analysis now, in three steps:

1. Use a sub-task to identify vulnerabilities. Give it the repository exploration tools it needs to understand the context, and include everything above in its prompt.
2. Then, for each vulnerability found, create a new sub-task in parallel that filters out false positives. Include the FALSE POSITIVE FILTERING instructions in its prompt.
3. Filter out any vulnerabilities where the sub-task reported a confidence less than 8.

Your final reply must contain the markdown report and nothing else.)TL");
}

// Called in two situations: once with an empty string, to fill the body stored on the command
// record, and then on each invocation with what the user typed. The arguments are inserted as they
// are, without trimming or a check that they are a number, so a branch name or a sentence would
// also land behind the label. With "42" the prompt ends in "PR number: 42" and a line break; with
// nothing it ends in the bare label.
QString reviewPrompt(const QString &args) {
    // Steps 1 and 2 are the two cases of the last line: an empty label sends the model to `gh pr
    // list`, a filled one to `gh pr view`. The label has to remain the very end of the literal,
    // including its trailing space, because the arguments are joined on directly behind it. The gh
    // commands carry no exclamation mark and the getPrompt for this command does no expansion, so
    // they are instructions for the model to follow with its own tools, and `<number>` is for it
    // to fill in.
    return QStringLiteral(R"TL(You are an expert code reviewer. Follow these steps:

1. If no PR number is given in the arguments, run `gh pr list` to show the open pull requests.
2. If a PR number is given, run `gh pr view <number>` to get the details of the pull request.
3. Run `gh pr diff <number>` to get the diff.
4. Analyse the changes and write a thorough code review that includes:
   - An overview of what the PR does
   - An analysis of code quality and style
   - Specific suggestions for improvements
   - Any potential issues or risks

Keep your review concise but thorough. Focus on:
- Code correctness
- Following project conventions
- Performance implications
- Test coverage
- Security considerations

Format your review with clear sections and bullet points.

PR number: )TL") + args + u'\n';
}

// The constant part of the prompt only. When the user adds arguments, the getPrompt function set
// in builtinComplete puts them after this text, behind a blank line and the words "Additional user
// input: ", so with "only open threads" the prompt closes with that request. The text should
// therefore keep ending in a complete sentence or list item, without a trailing line break, or the
// join would look different. No shell expansion is applied to it.
QString prCommentsBody() {
    // Two endpoints are needed because GitHub treats a pull request as an issue for its general
    // conversation, while comments tied to a line of the diff are served under pulls; dropping
    // either step loses one kind. The contents endpoint delivers file data in base64, hence the
    // decode at the end of that pipeline. The names in braces are not filled in by this program:
    // the number comes from step 1, and gh itself can replace owner, repo and branch from the
    // current repository.
    return QStringLiteral(R"TL(You are an AI assistant integrated into a git-based version control system. Your task is to fetch and display the comments of a GitHub pull request.

Follow these steps:

1. Use `gh pr view --json number,headRepository` to get the PR number and the repository details.
2. Use `gh api /repos/{owner}/{repo}/issues/{number}/comments` to get the PR-level comments.
3. Use `gh api /repos/{owner}/{repo}/pulls/{number}/comments` to get the review comments. Pay particular attention to the fields `body`, `diff_hunk`, `path` and `line`. When a comment refers to code, fetch it with `gh api /repos/{owner}/{repo}/contents/{path}?ref={branch} | jq .content -r | base64 -d`.
4. Parse and format all comments in a readable way.
5. Return ONLY the formatted comments, with no additional text.

Format the comments as:

## Comments

[For each comment thread:]
- @author file.ts#line:
  ```diff
  [diff_hunk from the API response]
  ```
  > quoted comment text

  [any replies indented]

If there are no comments, return "No comments found."

Remember:
1. Only show the actual comments, no explanatory text.
2. Include both PR-level and code review comments.
3. Preserve the threading and nesting of comment replies.
4. Show the file and line context for code review comments.
5. Use jq to parse the JSON responses from the GitHub API.)TL");
}

// Only the body of the init record is set from this text; builtinComplete installs no getPrompt
// function for it, unlike for the other prompt commands. The text must therefore make sense on its
// own, with a user request possibly following it. It is written as a sequence of phases in which
// later ones use the results of earlier ones: the survey in Phase 2 comes before the questions in
// Phase 3 because those may ask only what the code could not answer.
QString initBody() {
    // The choices from Phase 1 decide which phases apply, and Phase 6 quotes two option labels
    // word for word, so a label changed in one place must be changed in the other. The queue built
    // in Phase 3 feeds notes to Phase 4, skills to Phase 6 and hooks to Phase 7. A user who picks
    // the personal file and "Hooks only" skips Phases 4 and 6, gets the private notes from Phase 5
    // and the queued hooks from Phase 7. `$ARGUMENTS` belongs to the skill files the model writes
    // and is no slot for this prompt's own input.
    return QStringLiteral(R"TL(Set up a minimal INSTRUCTIONS.md (and optionally skills and hooks) for this repo. INSTRUCTIONS.md is loaded into every session, so it must be concise — only include what the assistant would get wrong without it.

## Phase 1: Ask what to set up

Use the AskUserQuestion tool to ask two questions:

1. "Which INSTRUCTIONS.md files should /init set up?"
   - "Project INSTRUCTIONS.md": shared instructions for everyone who works on this project
   - "Personal INSTRUCTIONS.local.md": private notes for you only, outside version control
   - "Both project + personal": the shared file and your private notes
2. "Also set up skills and hooks?"
   - "Skills + hooks": reusable workflows and automatic checks
   - "Skills only": reusable workflows invoked on demand
   - "Hooks only": commands that run automatically on events
   - "Neither, just INSTRUCTIONS.md": only the instruction files

## Phase 2: Explore the project

Decide first whether this is a code repository or a workspace without code (documents, notes, data).

Launch a sub-agent (Agent tool) to survey the project. Have it read the manifests (pubspec.yaml, package.json, Cargo.toml, pyproject.toml, go.mod, pom.xml and the like), the README, the build and CI configuration, any existing INSTRUCTIONS.md, the rules/ folder of the Project instructions directory, AGENTS.md, .cursor/rules or .cursorrules, .github/durevud-instructions.md, .windsurfrules, .clinerules and .mcp.json.

Have it detect: the build, test and lint commands; the languages and frameworks; the layout of the code; style rules that differ from the language defaults; non-obvious gotchas; existing skills and rules; and the formatters in use. Note what the code alone cannot tell you.

## Phase 3: Fill in the gaps

Ask only what the code cannot answer: team practices for the project file, and the user's role and preferences for the personal file. Mark no option as recommended.

Build a proposal in which every item is a hook, a skill or an INSTRUCTIONS.md note, keeping only the kinds chosen in Phase 1. Show the proposal in the description fields of a single AskUserQuestion, with short option labels. Keep the accepted items as a preference queue; each entry holds its type, a description, the target file and the details.

## Phase 4: Write INSTRUCTIONS.md (if user chose project or both)

Write a minimal INSTRUCTIONS.md in the Project instructions directory. Every line must pass this test: "Would removing this cause the assistant to make mistakes?" If not, leave it out.

Include: commands that cannot be guessed, style rules that differ from the defaults, the layout where it is not obvious, gotchas, and the queued notes. Exclude: what the assistant can read from the code, generic advice, long explanations and file-by-file descriptions. Refer to longer documents with `@path/to/import` instead of copying their content.

The file starts with this heading line and sentence:

```
# INSTRUCTIONS.md

This file provides guidance to the app when working with code in this repository.
```

If an INSTRUCTIONS.md already exists, propose the changes as diffs and never overwrite it silently. For several separate concerns, suggest a rules/ folder; for projects with several modules, suggest instruction files per folder.

## Phase 5: Write INSTRUCTIONS.local.md (if user chose personal or both)

Write the personal notes to INSTRUCTIONS.local.md in the Project instructions directory; it is private and stays outside the project tree. If the file exists, propose additions only.

## Phase 6: Suggest and create skills (if user chose "Skills + hooks" or "Skills only")

Turn the queued skill entries into SKILL.md files and suggest further skills for repeated workflows; never overwrite an existing skill. Create each skill at `skills/<skill-name>/SKILL.md` under the Project instructions directory, with a front matter that holds `name` and `description`. Workflows with side effects (deploying, publishing, sending messages) get `disable-model-invocation: true` and take their input through `$ARGUMENTS`.

## Phase 7: Suggest additional optimizations

- If the project uses GitHub, check whether the GitHub CLI is installed (`which gh`, or `where gh` on Windows) and offer to set it up.
- If no linter is configured, offer to add one.
- Turn the queued hook entries into hooks, or offer a format-on-edit hook when a formatter exists. The target file is `.zazova/settings.json` for a project choice and `.zazova/settings.local.json` for a personal one. Map the requests to events: after every edit, `PostToolUse` with the matcher `Write|Edit`; when the assistant finishes, `Stop`; before running bash, `PreToolUse` with the matcher `Bash`; before committing, a git pre-commit hook rather than a hooks entry.

## Phase 8: Summary and next steps

Recap which files were written and what each holds, and mention that /init can be run again at any time. Then give one to-do list of further suggestions that fit this repository; always include installing the skill-creator plugin and browsing the official plugins.)TL");
}

}  // namespace tl::builtin_prompts
