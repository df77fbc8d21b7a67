#include "migrations.h"

namespace quelvarn::storage {

// Never edit a migration that has shipped: files in the field hold it. Add a new one instead.
std::array<char const*, CURRENT_SCHEMA_VERSION> const MIGRATIONS = {
    // 1: conversations, messages and settings.
    R"sql(
CREATE TABLE conversations (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    model_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')),
    content TEXT NOT NULL,
    error_code TEXT,
    created_at INTEGER NOT NULL,
    UNIQUE (conversation_id, seq)
);
CREATE INDEX idx_messages_conversation ON messages(conversation_id, seq);
CREATE INDEX idx_conversations_updated ON conversations(updated_at DESC);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql",
    // 2: the plug-ins' key-value storage.
    R"sql(
CREATE TABLE plugin_storage (
    plugin_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (plugin_id, key)
);
)sql",
    // 3: the folders granted to the folder agent.
    R"sql(
CREATE TABLE agent_grants (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    label TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL
);
)sql",
};

} // namespace quelvarn::storage
