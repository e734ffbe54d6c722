/*
 * Implements DatabaseConnection over libpq. prepare() builds a cursor that rewrites "?"
 * placeholders to "$N" and collects bound values as text. The cursor runs the statement with
 * PQexecParams on its first step() and then reads rows one by one from the held result. Each
 * statement, through a cursor or exec(), stores its affected-row count on the connection for
 * changes().
 */
#include "PostgresConnection.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <vector>

#include "Database.h"

namespace tarnvale::service {

namespace {
// These are PostgreSQL's built-in type OIDs for bigint and text. They are sent with each parameter
// so the server need not infer the type.
constexpr Oid INT8_OID = 20;
constexpr Oid TEXT_OID = 25;

std::string errorOf(PGconn* conn) {
    std::string message = PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

class PgResult {
public:
    explicit PgResult(PGresult* r = nullptr) : r_(r) {}
    ~PgResult() { PQclear(r_); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    void reset(PGresult* r = nullptr) {
        PQclear(r_);
        r_ = r;
    }
    PGresult* get() const { return r_; }

private:
    PGresult* r_;
};

class PostgresCursor : public DatabaseConnection::Cursor {
public:
    // count_ is declared before sql_, so it is zeroed first and then set by numberedPlaceholders()
    // while sql_ is built. The vectors are sized from it. Every parameter starts as NULL, which is
    // how an unbound one is sent.
    PostgresCursor(PostgresConnection& conn, const char* sql)
        : conn_(conn), sql_(PostgresConnection::numberedPlaceholders(sql, count_)) {
        values_.resize(static_cast<size_t>(count_));
        types_.assign(static_cast<size_t>(count_), 0);
        nulls_.assign(static_cast<size_t>(count_), true);
    }

    void bind(int index, int64_t value) override { set(index, std::to_string(value), INT8_OID); }
    void bind(int index, const std::string& value) override { set(index, value, TEXT_OID); }
    void bindNull(int index) override { set(index, std::string(), 0, true); }

    // The first call executes and moves row_ from -1 to 0. Each further call advances one row
    // without contacting the server.
    bool step() override {
        if (!executed_) execute();
        ++row_;
        return row_ < PQntuples(result_.get());
    }
    // Drops the result and marks every parameter unbound again, so the next step() runs the
    // statement anew with fresh bindings.
    void reset() override {
        result_.reset();
        executed_ = false;
        row_ = -1;
        types_.assign(static_cast<size_t>(count_), 0);
        nulls_.assign(static_cast<size_t>(count_), true);
    }
    // Null, out-of-row and empty values give 0. Other text is parsed as a decimal integer, so "42"
    // gives 42.
    int64_t getInt(int column) const override {
        const char* v = value(column);
        if (!v || !*v) return 0;
        if (v[0] == 't' && v[1] == '\0') return 1;  // booleans read as SQLite's 0 and 1
        if (v[0] == 'f' && v[1] == '\0') return 0;
        return std::strtoll(v, nullptr, 10);
    }
    std::string getText(int column) const override {
        const char* v = value(column);
        if (!v) return {};
        return std::string(v, static_cast<size_t>(PQgetlength(result_.get(), row_, column)));
    }
    bool isNull(int column) const override {
        if (!inRow(column)) return true;
        return PQgetisnull(result_.get(), row_, column) != 0;
    }

private:
    void set(int index, std::string value, Oid type, bool null = false) {
        if (index < 1 || index > count_)
            throw DatabaseError("no parameter " + std::to_string(index));
        const auto i = static_cast<size_t>(index - 1);
        values_[i] = std::move(value);
        types_[i] = type;
        nulls_[i] = null;
    }
    void execute() {
        // The pointers refer into values_, which stays unchanged until PQexecParams returns. A
        // NULL parameter is passed as a null pointer.
        std::vector<const char*> params(static_cast<size_t>(count_), nullptr);
        for (size_t i = 0; i < params.size(); ++i)
            params[i] = nulls_[i] ? nullptr : values_[i].c_str();
        result_.reset(PQexecParams(conn_.handle(), sql_.c_str(), count_, types_.data(),
                                   params.data(), nullptr, nullptr, 0));
        executed_ = true;
        row_ = -1;
        const ExecStatusType status = PQresultStatus(result_.get());
        // On failure the result is dropped and executed_ is cleared, so a later step() tries the
        // statement again instead of reading a failed result.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string message = errorOf(conn_.handle());
            result_.reset();
            executed_ = false;
            throw DatabaseError("statement failed: " + message);
        }
        // PQcmdTuples gives an empty string for commands without a row count, and atoi reads that
        // as 0.
        conn_.setChanges(std::atoi(PQcmdTuples(result_.get())));
    }
    bool inRow(int column) const {
        return executed_ && row_ >= 0 && row_ < PQntuples(result_.get()) && column >= 0 &&
               column < PQnfields(result_.get());
    }
    const char* value(int column) const {
        if (!inRow(column) || PQgetisnull(result_.get(), row_, column)) return nullptr;
        return PQgetvalue(result_.get(), row_, column);
    }

    PostgresConnection& conn_;
    int count_ = 0;
    std::string sql_;
    std::vector<std::string> values_;
    std::vector<Oid> types_;
    std::vector<bool> nulls_;
    PgResult result_;
    bool executed_ = false;
    int row_ = -1;
};
}  // namespace

PostgresConnection::PostgresConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    // PQconnectdb returns null only when libpq cannot allocate. A failed handle is freed here
    // because the destructor does not run when the constructor throws.
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = conn_ ? errorOf(conn_) : "out of memory";
        PQfinish(conn_);
        conn_ = nullptr;
        throw DatabaseError("cannot connect to the database: " + message);
    }
    // Stops server notices below warning level from being reported to this client.
    exec("SET client_min_messages TO warning");
}

PostgresConnection::~PostgresConnection() {
    PQfinish(conn_);
}

// A quote character starts a quoted stretch that ends at the same character, and "?" inside it is
// copied unchanged. For example, "kind=? AND key='?'" gives "kind=$1 AND key='?'" with count 1,
// while "?3" gives "$3" and raises count to 3.
std::string PostgresConnection::numberedPlaceholders(const char* sql, int& count) {
    std::string out;
    count = 0;
    int next = 0;
    char quote = 0;
    for (const char* p = sql; *p; ++p) {
        const char c = *p;
        if (quote) {
            if (c == quote) quote = 0;
            out.push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
            out.push_back(c);
        } else if (c == '?') {
            int n = 0;
            bool numbered = false;
            while (p[1] >= '0' && p[1] <= '9') {
                n = n * 10 + (p[1] - '0');
                numbered = true;
                ++p;
            }
            if (!numbered) n = ++next;
            if (n > count) count = n;
            out += "$" + std::to_string(n);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::unique_ptr<DatabaseConnection::Cursor> PostgresConnection::prepare(const char* sql) {
    return std::make_unique<PostgresCursor>(*this, sql);
}

void PostgresConnection::exec(const char* sql) {
    PgResult result(PQexec(conn_, sql));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw DatabaseError(errorOf(conn_));
    changes_ = std::atoi(PQcmdTuples(result.get()));
}

int64_t PostgresConnection::lastInsertId() {
    // lastval() reports the value most recently taken from any sequence in this session. It fails
    // if none has been taken yet, and that failure is thrown.
    PgResult result(PQexec(conn_, "SELECT lastval()"));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1)
        throw DatabaseError(errorOf(conn_));
    return std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
}

int PostgresConnection::changes() {
    return changes_;
}

void PostgresConnection::begin(bool) {
    // READ COMMITTED: an UPDATE that races another waits for it and then sees its result, and
    // rows that decide between instances are read with FOR UPDATE.
    exec("BEGIN");
}

void PostgresConnection::commit() {
    exec("COMMIT");
}

void PostgresConnection::rollback() {
    PgResult result(PQexec(conn_, "ROLLBACK"));
}

bool PostgresConnection::healthy() const {
    // A connection left inside a transaction, or inside a failed one, counts as unhealthy, just
    // like a broken connection.
    return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace tarnvale::service
