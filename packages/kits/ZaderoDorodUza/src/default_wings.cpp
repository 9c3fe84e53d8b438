/*
 * Gives a newly provisioned estate its fixed set of starting wings, leaving out those that already
 * have a charter drawer. Each drawer's parent node is resolved to a room and that room's parent to
 * a wing, and wings holding a drawer in the charter room are collected. The table is then walked
 * in order and each wing not collected is seeded. The estate must already be registered with the
 * coordinator, since its entry, node store and corpus are looked up by key.
 */
#include <map>
#include <set>

#include "ZaderoDorodUza/coordinator.hpp"

namespace zadero_dorod_uza {

const std::array<DefaultWing, 7> kDefaultWings = {{
    {"Agentic Memory", "The AI's own observations, inferences, decisions, session learnings."},
    {"User Canon",
     "Explicit user directives, preferences, corrections, standing orders \u2014 authoritative; the AI weights these "
     "above its own inferences and does not silently overwrite them."},
    {"Source Corpus",
     "Imported / ingested documents, books, reference material \u2014 external grounding, not the AI's beliefs."},
    {"Personal", "The user's personal-life domain."},
    {"Professional", "The user's work domain."},
    {"Projects", "Active project / workspace context."},
    {"Temp", "Scratch / ephemeral. Aggressively dream-aged (decay knob scoped to this wing)."},
}};

Status Coordinator::seed_default_wings(const EstateKey& key, std::uint64_t now_ms) {
  const auto* estate = entry(key);
  if (!estate) {
    return underlying("seed_default_wings: estate_for failed: " +
                      EstateError(EstateError::EstateNotOpen{key.estate_uuid}).debug());
  }
  auto drawers = estate->store->all_drawers();
  if (!drawers) return underlying("seed_default_wings: all_drawers failed: " + drawers.error().debug());

  // Wing and room of each drawer's parent node; drawers whose node cannot be found do not count.
  struct Place {
    std::optional<std::string> wing;
    std::string room;
  };
  // Keyed by parent node id, so drawers sharing a room cost one lookup. Without a node store it
  // stays empty, no wing counts as chartered, and all seven are seeded.
  std::map<std::string, Place> places;
  auto nodes_it = node_stores_.find(key);
  if (nodes_it != node_stores_.end()) {
    auto& nodes = *nodes_it->second;
    for (const auto& d : *drawers) {
      if (places.contains(d.parent_node_id)) continue;
      auto id = uuid::Uuid::parse(d.parent_node_id);
      if (!id) continue;
      auto room = nodes.get(*id);
      if (!room || !*room) continue;
      Place p;
      p.room = (*room)->display_name;
      if ((*room)->parent_id) {
        auto wing = nodes.get(*(*room)->parent_id);
        if (wing && *wing) p.wing = (*wing)->display_name;
      }
      places.emplace(d.parent_node_id, std::move(p));
    }
  }
  // A drawer under room "AI_Charter_Hint" in wing "Temp" puts "Temp" here, so only the other six
  // are seeded.
  std::set<std::string> charter_wings;
  for (const auto& d : *drawers) {
    auto it = places.find(d.parent_node_id);
    if (it != places.end() && it->second.room == "AI_Charter_Hint" && it->second.wing) {
      charter_wings.insert(*it->second.wing);
    }
  }
  // An estate without a corpus, such as a LocusOnly one, keeps this fallback name.
  std::string model = "estate-provision";
  if (auto c = corpus(key); c && c->slot_count() > 0) model = c->slot_model_id(0);
  for (const auto& wing : kDefaultWings) {
    if (charter_wings.contains(std::string(wing.name))) continue;
    // The first failure ends the loop; wings seeded before it are not undone here.
    auto r = zoviv_ede::seed_wing(*estate, wing.name, wing.description, model, static_cast<std::int64_t>(now_ms));
    if (!r) {
      return underlying("seed_default_wings: seed_wing failed for '" + std::string(wing.name) +
                        "': " + r.error().debug());
    }
  }
  return {};
}

}  // namespace zadero_dorod_uza
