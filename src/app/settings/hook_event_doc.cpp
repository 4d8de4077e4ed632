/*
 * Supplies the fixed description of each hook event from one table that is built on the first call
 * and then only read. The settings page uses it for its rows, its dialogs and the prompts it
 * writes.
 */
#include "app/settings/hook_event_doc.h"

#include <array>

namespace tl {

// The reference points into a static table, so callers may keep it without copying. The event's
// numeric value is the index, which requires the enum to run from 0 to kHookEventCount - 1 without
// gaps.
const HookEventDoc &hookEventDoc(HookEvent event) {
    // Built by a lambda that runs once. Initialization of a local static is thread-safe, and the
    // table is const afterwards.
    static const std::array<HookEventDoc, kHookEventCount> docs = [] {
        // Marks events without a matcher. The page tests for this: the prompt leaves out the part
        // in brackets and the dialog gets an empty matcher line.
        const std::optional<QString> none;
        // An event without a set call below would keep empty texts and no hint, and nothing would
        // report it. A new enum value therefore needs its own entry here.
        std::array<HookEventDoc, kHookEventCount> d;
        auto set = [&d](HookEvent e, const char *when, std::optional<QString> hint, const char *effect) {
            // Entries are placed by enum value, so the order of the calls below does not matter; a
            // second call for the same event would replace the first.
            d[size_t(e)] = HookEventDoc{QString::fromUtf8(when), std::move(hint), QString::fromUtf8(effect)};
        };
        auto hint = [](const char *text) { return std::optional<QString>(QString::fromUtf8(text)); };
        set(HookEvent::preToolUse, "工具执行前", hint("工具名（Bash、Read、Edit…；支持 `A|B` 与正则）"),
            "收到工具名与入参 JSON。退出码 0 正常；2 阻断本次调用并把 stderr 交给模型；其他退出码只提示你。");
        set(HookEvent::postToolUse, "工具执行成功后", hint("工具名"),
            "收到入参与工具结果。退出码 0 正常；2 立即把 stderr 交给模型；其他退出码只提示你。");
        set(HookEvent::postToolUseFailure, "工具执行失败后", hint("工具名"),
            "收到工具名、入参与错误信息。退出码 2 会把 stderr 交给模型；其他退出码只提示你。");
        set(HookEvent::userPromptSubmit, "用户消息提交后、发给模型前", none, "收到你的输入文本。退出码 2 丢弃这条消息并把 stderr 展示给你。");
        set(HookEvent::postSampling, "模型返回后、工具执行前", none, "收到本轮模型输出。退出码 2 阻断本轮并把 stderr 反馈给模型。");
        set(HookEvent::stop, "本轮将要结束时", none, "退出码 2 可以让模型继续一轮（stderr 作为后续指令）。");
        set(HookEvent::taskCreated, "待办创建后", none, "退出码 2 撤销这次创建（待办会被删除）。");
        set(HookEvent::taskCompleted, "待办标记完成时", none, "退出码 2 阻止状态变更。");
        set(HookEvent::preCompact, "上下文压缩前", hint("触发方式（manual / auto）"), "stdout 会作为额外指令并入压缩提示。");
        set(HookEvent::postCompact, "上下文压缩完成后", hint("触发方式（manual / auto）"), "stdout 会作为消息展示给你。");
        set(HookEvent::sessionStart, "会话开始时", hint("来源（startup / resume / compact）"), "stdout 会作为额外上下文注入本轮。");
        set(HookEvent::sessionEnd, "会话结束时", hint("原因（logout / clear）"), "仅用于收尾动作，输出不进入对话。");
        set(HookEvent::subagentStart, "子代理启动时", hint("子代理类型"), "退出码 2 阻止子代理启动。");
        set(HookEvent::subagentStop, "子代理即将结束时", hint("子代理类型"), "退出码 2 会把 stderr 塞回子代理，让它继续跑。");
        set(HookEvent::stopFailure, "本轮因 API 错误结束时", hint("错误类型"), "仅用于观测/告警，不改变本轮结果。");
        set(HookEvent::permissionRequest, "权限确认弹窗展示前", hint("工具名"), "返回 allow / deny 可以免弹窗直接判定这次请求。");
        set(HookEvent::permissionDenied, "工具调用被权限拒绝后", hint("工具名"), "返回 `retry: true` 告诉模型可以重试同一次调用。");
        set(HookEvent::notification, "通知展示前", hint("通知类型（permission_prompt 等）"), "仅用于观测/外部联动，不改变通知本身。");
        set(HookEvent::preElicitation, "MCP 服务器请求你输入之前", hint("MCP 服务器名"), "可以代替你作答，或直接拒绝。");
        set(HookEvent::elicitationResult, "MCP 输入结果回传之前", hint("MCP 服务器名"), "可以改写回传的动作或内容，或改成拒绝。");
        set(HookEvent::setup, "初始化流程运行时", hint("触发方式（init / maintenance）"), "用于初始化后的收尾动作。");
        set(HookEvent::configChange, "设置变更时", hint("变更来源（user_settings）"), "用于在设置被修改后执行联动动作。");
        set(HookEvent::instructionsLoaded, "指令文件载入上下文时", none, "仅用于观测。");
        set(HookEvent::cwdChanged, "持久 shell 工作目录变更时", none, "用于目录相关的联动动作。");
        set(HookEvent::fileChanged, "被监视的文件变更时", hint("文件名"), "常用于保存后自动格式化和检查。");
        return d;
    }();
    return docs[size_t(event)];
}

}  // namespace tl
