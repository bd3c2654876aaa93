// Shapes of the core's chat answers. Fields the core may leave out are
// optional or nullable; unknown members pass through.
import { z } from "zod";
import { maybeText as text, maybeNumber as num } from "../../../shared/schemas";


export const ChatSessionSchema = z.looseObject({
  id: z.string(),
  title: text,
  created_ts: num,
  updated_ts: num,
  preview: text,
});
export type ChatSession = z.infer<typeof ChatSessionSchema>;

export const ChatSessionsAnswer = z.looseObject({ sessions: z.array(ChatSessionSchema) });

export const HistoryMessageSchema = z.looseObject({
  id: z.number().int().nullable().optional(),
  role: z.string(),
  content: z.string().catch(""),
  ts: z.number(),
});

export const ChatHistoryAnswer = z.looseObject({
  messages: z.array(HistoryMessageSchema),
  raw_count: num,
  has_more: z.boolean().nullable().optional(),
  oldest_id: num,
  session_exists: z.boolean().nullable().optional(),
});
export type ChatHistory = z.infer<typeof ChatHistoryAnswer>;

export const ChatSendReply = z.looseObject({
  ok: z.boolean().optional(),
  reply: text,
  turns_used: num,
  exit_reason: text,
  session_id: text,
});

export const ChatOkAnswer = z.looseObject({ ok: z.boolean().optional() });

export const ChatStateAnswer = z.looseObject({
  supervisor: z
    .looseObject({ concerns: z.array(z.looseObject({ text: z.string() })).nullable().optional() })
    .nullable()
    .optional(),
  context: z
    .looseObject({
      total_estimate: num,
      soft_budget: num,
      hard_capped: z.boolean().nullable().optional(),
      compacted: z.boolean().nullable().optional(),
    })
    .nullable()
    .optional(),
});

/** Every answer the chat reads, by operation or command. */
export const CHAT_ANSWERS = {
  "chat.sessions": ChatSessionsAnswer,
  "chat.history": ChatHistoryAnswer,
  "chat.send": ChatSendReply,
  "chat.historyClear": ChatOkAnswer,
  "chat.sessionRename": ChatOkAnswer,
  "chat.sessionDelete": ChatOkAnswer,
  "state.get": ChatStateAnswer,
} as const;
