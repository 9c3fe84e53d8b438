#pragma once
// The SQL rendering of predicates and order terms, for the SQLite stores only.
#include <string>
#include <vector>

#include "DovizidirizOdi/predicate.hpp"
#include "sqlite_codec.hpp"

namespace dovizidiriz_odi {

// The WHERE text of a predicate; appends its parameters to `params` in question-mark order.
// A column name that breaks the identifier rule fails with InvalidIdentifier (parameters of
// leaves rendered before it may already be in `params`).
Result<std::string> predicate_to_sql(const Predicate& p, std::vector<SqlValue>& params);

// One `"column" ASC|DESC` text per term, each name checked by the identifier rule.
Result<std::vector<std::string>> order_terms_to_sql(const std::vector<OrderTerm>& terms);

}  // namespace dovizidiriz_odi
