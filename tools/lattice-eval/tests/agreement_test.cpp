// The compiled lattice against the team's labelled sets: textbook-style sentences written for
// the purpose, real text (package descriptions, man pages, licences) and real text of other genres
// (almanac lines, quotations and verse, Bible verses, dictionary definitions), each with a development
// part that the data is tuned on and a held-out part that never is. No set may fall more than
// three points below the agreement recorded beside it, and on real text the share of other
// classes' items answered "000" may not rise more than three points above its record.
#include <RazozuzAre/documents.hpp>
#include <RazozuzAre/embedded_documents.hpp>
#include <RazozuzAre/fdc_code.hpp>
#include <RazozuzAre/fdc_semantic_ranker.hpp>
#include <RazozuzAre/lattice.hpp>
#include <RazozuzAre/text_fold.hpp>
#include <RazozuzAre/word_class.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "evaluation.hpp"

namespace lattice_eval {
namespace {

const std::filesystem::path kDevDir = LATTICE_DEV_DIR;

Report measure(const std::string& file) {
  auto set = read_labelled(kDevDir / file);
  EXPECT_TRUE(set) << (set ? "" : set.error());
  if (!set) return {};
  return evaluate(*set, [](std::string_view t) { return lattice::classify(t); });
}

struct Set {
  const char* name;
  std::size_t size;
  bool real;  // real text: its "000" share is guarded too
};

TEST(LatticeAgreement, EverySetHoldsItsRecordedFigures) {
  ASSERT_TRUE(lattice::fdc_available());
  auto recorded = read_recorded(kDevDir / "agreement.tsv");
  ASSERT_TRUE(recorded) << recorded.error();
  const Set sets[] = {{"dev", 300, false},         {"holdout", 100, false},      {"real-dev", 203, true},
                      {"real-holdout", 97, true},   {"genre-dev", 296, true},     {"genre-holdout", 149, true}};
  for (auto& s : sets) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(recorded->contains(s.name));
    auto report = measure(std::string(s.name) + ".tsv");
    EXPECT_EQ(report.total, s.size);
    EXPECT_GE(report.agreement(), recorded->at(s.name) - 3.0) << report.text();
    if (s.real) {
      auto key = std::string(s.name) + "-000";
      ASSERT_TRUE(recorded->contains(key));
      EXPECT_LE(report.others_as_000_share(), recorded->at(key) + 3.0) << report.text();
    }
    std::printf("%s\n%s", s.name, report.text().c_str());
  }
}

TEST(LatticeEvaluation, CountsConfusionAndZeroShare) {
  std::vector<Labelled> set{{"500", "a"}, {"500", "b"}, {"000", "c"}, {"700", "d"}};
  auto report = evaluate(set, [](std::string_view t) -> std::optional<std::string> {
    if (t == "a") return "512";
    if (t == "b" || t == "c") return "005";
    return std::nullopt;
  });
  EXPECT_EQ(report.agreed, 2u);  // "512" lies under 500; "005" under 000
  EXPECT_DOUBLE_EQ(report.agreement(), 50.0);
  EXPECT_DOUBLE_EQ(report.class_agreement("500"), 50.0);
  EXPECT_EQ(report.confusion["500"]["000"], 1u);
  EXPECT_EQ(report.confusion["700"]["none"], 1u);
  EXPECT_DOUBLE_EQ(report.others_as_000_share(), 100.0 / 3.0);
}

}  // namespace
}  // namespace lattice_eval

namespace {

// The compiled lexicon and signatures, and a word's token as the classifier reads it.
struct CompiledTerms {
  lattice::CanonicalizationLexicon lexicon;
  lattice::SignaturesFile signatures;

  static std::optional<CompiledTerms> read() {
    const auto& docs = lattice::compiled_documents();
    auto lexicon = lattice::read_document<lattice::CanonicalizationLexicon>(docs.lexicon);
    auto signatures = lattice::read_document<lattice::SignaturesFile>(docs.signatures);
    if (!lexicon || !signatures) return std::nullopt;
    return CompiledTerms{std::move(*lexicon), std::move(*signatures)};
  }
  std::string token(std::string_view word) const {
    auto key = lattice::Stemmer::stem(lattice::unicode_lower(lattice::TextNormalizer::normalize(word)));
    auto it = lexicon.entries.find(key);
    return it == lexicon.entries.end() ? key : it->second;
  }
  const lattice::SignatureEntry* code(std::string_view code) const {
    auto it = std::ranges::find_if(signatures.codes, [&](auto& e) { return e.code == code; });
    return it == signatures.codes.end() ? nullptr : &*it;
  }
};

// Whether each word is a title term of its code, as the case says.
struct TitleCase {
  const char *code, *word;
  bool title;
};
void expect_title_terms(const CompiledTerms& compiled, std::initializer_list<TitleCase> cases) {
  for (auto& c : cases) {
    const auto* entry = compiled.code(c.code);
    ASSERT_TRUE(entry) << c.code;
    auto t = compiled.token(c.word);
    EXPECT_EQ(std::ranges::count(entry->title_terms, t) > 0, c.title) << c.code << " " << c.word << " (" << t << ")";
  }
}

// Whether each text is classified under its main class.
struct MainClassCase {
  const char *text, *main_class;
};
void expect_main_classes(std::initializer_list<MainClassCase> cases) {
  for (auto& c : cases) {
    auto code = lattice::classify(c.text);
    ASSERT_TRUE(code) << c.text;
    EXPECT_EQ(lattice::fdc_code::main_class(*code), c.main_class) << c.text << ": " << *code;
  }
}

// The accessors over the documents this build compiles in.
TEST(CompiledLattice, AccessorsAnswerFromTheGeneratedDocuments) {
  EXPECT_TRUE(lattice::fdc_available());
  EXPECT_EQ(lattice::fdc_data_version(), "2.0.0");
  struct Label {
    const char* code;
    const char* label;
  } labels[] = {
      {"000", "General works, books and libraries, information sciences"},
      {"005", "Computer programming"},
      {"006.6", "Computer graphics"},
  };
  for (auto& l : labels) EXPECT_EQ(lattice::fdc_label(l.code), l.label) << l.code;
  EXPECT_EQ(lattice::fdc_label("6.6"), std::nullopt);
  EXPECT_EQ(lattice::fdc_ancestors("516"), (std::vector<std::string>{"000", "500", "510"}));
  EXPECT_EQ(lattice::qid_closure("Q5"), std::vector<std::string>{});  // no class graph is packaged
  EXPECT_EQ(lattice::classify("   "), std::nullopt);
  EXPECT_EQ(lattice::classify("```python\nprint(1)\n```"), "005");
  auto code = lattice::classify("The orchestra played a symphony by Mahler.");
  ASSERT_TRUE(code);
  EXPECT_EQ(lattice::fdc_code::main_class(*code), "700") << *code;
}

// Whether each word is a label or alias term of its code, as `held` says.
struct NamedCase {
  const char *code, *word;
  bool held;
};
void expect_label_or_alias(const CompiledTerms& compiled, std::span<const NamedCase> cases) {
  for (auto& c : cases) {
    const auto* entry = compiled.code(c.code);
    ASSERT_TRUE(entry) << c.code;
    auto t = compiled.token(c.word);
    bool held = std::ranges::count(entry->label_terms, t) || std::ranges::count(entry->alias_terms, t);
    EXPECT_EQ(held, c.held) << c.code << " " << c.word << " (" << t << ")";
  }
}

// A common word counts for a code's title list only in the sense running text gives it: the
// lexicon's sense of "translate" is not programming's, nor "print" the photograph, and the
// archaeologist's code does not hold every man-made thing ("layer", "block").
TEST(CompiledLattice, CommonWordsAreTitleTermsOnlyOfTheirOwnSense) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  auto token = [&](std::string_view word) { return compiled->token(word); };
  auto title = [&](std::string_view code) -> const std::vector<std::string>& {
    const auto* entry = compiled->code(code);
    EXPECT_TRUE(entry) << code;
    static const std::vector<std::string> none;
    return entry ? entry->title_terms : none;
  };
  struct Case {
    const char *code, *word;
  } cases[] = {{"005", "translate"}, {"770", "print"}, {"930.1", "layer"}, {"930.1", "block"},
               // "diminutive" (grammar's noun) is read as the adjective "tiny" shares.
               {"400", "tiny"},
               // A word of nearly every text is no title term even of its own sense: every "day"
               // of a feast, a verse or an almanac line voted for the calendar.
               {"529", "day"}};
  for (auto& c : cases) {
    const auto& terms = title(c.code);
    EXPECT_FALSE(std::ranges::count(terms, token(c.word))) << c.code << " " << c.word;
  }
  // Their own words stay.
  EXPECT_TRUE(std::ranges::count(title("770"), token("photography")));
  EXPECT_TRUE(std::ranges::count(title("930.1"), token("archaeology")));
  EXPECT_TRUE(std::ranges::count(title("400"), token("linguistics")));
  EXPECT_TRUE(std::ranges::count(title("529"), token("calendar")));
}

// A form of a word the lexicon never reads is not read either: "went" is "go" (too short to be a
// key), and took go's commonest sense, which is travel's, so every text that went somewhere voted
// for travel and the geography of every continent.
TEST(CompiledLattice, FormsOfUnreadWordsAreNotRead) {
  auto lexicon = lattice::read_document<lattice::CanonicalizationLexicon>(lattice::compiled_documents().lexicon);
  ASSERT_TRUE(lexicon);
  auto key = [](std::string_view word) { return lattice::Stemmer::stem(lattice::unicode_lower(word)); };
  for (std::string_view form : {"went", "goes"}) EXPECT_FALSE(lexicon->entries.contains(key(form))) << form;
  ASSERT_TRUE(lexicon->entries.contains("travel"));
  // A form of a word the lexicon reads keeps its base's sense.
  ASSERT_TRUE(lexicon->entries.contains("mice"));
  EXPECT_EQ(lexicon->entries.at("mice"), lexicon->entries.at("mous"));
  // A word the lexicon leaves to its plain stem ("signal") is still read, and so are its forms
  // ("signalled"): it stays a label term of its code.
  auto signatures = lattice::read_document<lattice::SignaturesFile>(lattice::compiled_documents().signatures);
  ASSERT_TRUE(signatures);
  auto systems = std::ranges::find_if(signatures->codes, [](auto& e) { return e.code == "003"; });
  ASSERT_NE(systems, signatures->codes.end());
  EXPECT_TRUE(std::ranges::count(systems->label_terms, key("signalled")));
}

}  // namespace

namespace {

// A label word the lexicon reads as a verb, adjective or adverb of nearly every text names no
// subject: "sayings" is read as "say", so every narrative that said something voted for
// quotations, and "thinking" as "think"; "first" sent every first of anything to the First World
// War. The codes keep their other words, and rarer readings ("dance", "public") stay, as does a
// rare word whose stem an everyday adjective shares ("personality", read as "personal").
TEST(CompiledLattice, WordsOfEveryTextAreNoLabelOrAliasTerms) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  NamedCase cases[] = {{"080", "said", false},     {"080", "say", false},     {"153", "think", false},
               {"080", "quotations", true}, {"153", "memory", true},   {"792.8", "dance", true},
               {"940.3", "first", false},   {"640", "home", false},    {"810", "American", false},
               {"940.3", "war", true},      {"336", "public", true},   {"155", "personality", true},
               // Nouns too: "States" (the nations) voted for altered states of mind.
               {"154", "states", false},    {"154", "dreams", true}};
  expect_label_or_alias(*compiled, cases);
}

}  // namespace

namespace {

// Fields anchored where their subject is. Religious holidays are religion's words: under the
// holiday of a day off work they were the customs class's, so every feast of a church calendar
// went to customs; the Christian ones are the church's (260) and the Jewish ones Judaism's (296).
// The topic domains WordNet files a religion's or literature's words under are their codes' too:
// Judaism the religion (its words had been monotheism's), theology, the church service, the study
// of rhetoric. Fortifications are military engineering's: no tree held them, so a definition
// of a parapet or a bastion found no term at all. And the Bible's own forms ("unto", "hath",
// "saith", "smote", "knowest") are aliases of the Bible, but not "ye", whose stem is "yes"'s.
TEST(CompiledLattice, HolyDaysFortificationsAndTheBiblesFormsHaveTheirFields) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  struct Case {
    const char *code, *word;
  } cases[] = {{"260", "Pentecost"}, {"296", "Purim"},   {"260", "Rogation"},      {"260", "Epiphany"},
               {"296", "seder"},     {"296", "menorah"}, {"230", "theodicy"},      {"260", "hassock"},
               {"808", "exordium"},  {"808", "peroration"},
               {"623", "parapet"},   {"623", "bastion"}, {"623", "fortification"}};
  for (auto& c : cases) {
    const auto* entry = compiled->code(c.code);
    ASSERT_TRUE(entry) << c.code;
    auto t = compiled->token(c.word);
    EXPECT_TRUE(std::ranges::count(entry->title_terms, t) + std::ranges::count(entry->article_terms, t))
        << c.code << " " << c.word;
  }
  const auto* bible = compiled->code("220");
  ASSERT_TRUE(bible);
  for (std::string_view form : {"unto", "hath", "saith", "thee", "smote", "knowest", "spake", "cometh"})
    EXPECT_TRUE(std::ranges::count(bible->alias_terms, compiled->token(form))) << form;
  // Nor the forms whose stem a word of today's English shares: "thou" is read as "thousand",
  // "hast" as "haste", "goeth" as Goethe.
  for (std::string_view word : {"yes", "thousands", "haste", "Goethe"})
    EXPECT_FALSE(std::ranges::count(bible->alias_terms, compiled->token(word))) << word;
  auto verse = lattice::classify("And he spake unto them, saying, Go your way into the village over against you.");
  ASSERT_TRUE(verse);
  EXPECT_EQ(lattice::fdc_code::main_class(*verse), "200") << *verse;
}

}  // namespace

namespace {

// A person votes for the field the person is known for: the names of the people a code's trees
// hold (composers under music, physicists under physics, prophets of the Old Testament under the
// Bible) are its title terms, not only article terms that a city and a country in the same
// almanac line outvoted. Not through where the person lived (Socrates the Athenian is no word
// of Greek history), and only where the lexicon reads the name as that person: "Shaw" is read as
// the clarinetist, so the playwright's name no longer sends lines signed "G. B. Shaw" to drama,
// "Berry" is the fruit, and "Louis", met often in running text, names too many people. Kinds of
// person no code held are anchored where their field is: before, a president's death went to law.
TEST(CompiledLattice, PeopleVoteForTheirFields) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"780", "Schubert", true},  {"780", "Bloch", true},   {"780", "Korsakov", true},
                                 {"530", "Pauli", true},     {"100", "Socrates", true}, {"220", "Jeremiah", true},
                                 {"938", "Socrates", false}, {"808.2", "Shaw", false}, {"780", "Berry", false},
                                 {"796.8", "Louis", false},
                                 // Kinds of person anchored where their people belong: inventors under
                                 // technology, heads of state, statesmen and queens under history,
                                 // theologians under theology.
                                 {"600", "Edison", true},    {"900", "Garfield", true}, {"900", "Bismarck", true},
                                 {"900", "Cleopatra", true}, {"230", "Tillich", true}});
  // A composer named beside the city of a country's history.
  auto line = lattice::classify("The Dukas premiere in Paris");
  ASSERT_TRUE(line);
  EXPECT_EQ(lattice::fdc_code::main_class(*line), "700") << *line;
}

}  // namespace

namespace {

// A feast or a fast is named, not called a holy day, and its name lies deep in the holiday trees
// ("Candlemas" is a quarter day, a Christian holy day, a religious holiday): every day below an
// anchored kind of holiday is a title term of its code, and a name of several words counts by its
// word that names nothing else ("Kippur", "Hashanah"). A day under a narrower anchor of another
// code is that code's only: Christmas is a legal holiday, but the customs class does not hold it.
TEST(CompiledLattice, NamedDaysAreTitleTermsOfTheirHolidays) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"260", "Candlemas", true},  {"260", "Michaelmas", true}, {"260", "Septuagesima", true},
                                 {"260", "Advent", true},     {"260", "Lententide", true}, {"296", "Kippur", true},
                                 {"296", "Hashanah", true},   {"296", "Purim", true},      {"394", "Thanksgiving", true},
                                 {"394", "Christmas", false}, {"394", "Kippur", false},    {"394", "Easter", false},
                                 // Only words that name nothing else: "Ash Wednesday" leaves "ash" and
                                 // "Wednesday" alone, and "Lent" is read as the verb "lend".
                                 {"260", "ash", false},       {"260", "Wednesday", false}, {"260", "Lent", false}});
  for (std::string_view line : {"Erev Yom Kippur", "Candlemas", "Christmastide begins"}) {
    auto code = lattice::classify(line);
    ASSERT_TRUE(code) << line;
    EXPECT_EQ(lattice::fdc_code::main_class(*code), "200") << line << ": " << *code;
  }
}

}  // namespace

namespace {

// WordNet files Halloween, Hogmanay, Walpurgis Night and Mother's Day as days of an observance, the
// kind the holiday of a day off is one of, outside every tree: the customs class takes that kind's
// named days as title terms (by their words that name nothing else) and as training texts of the
// ranker, which reads a name of everyday words by its pair of words. Named days under a holiday
// that is itself anchored stay that code's: Christmas, the feasts of one faith.
TEST(CompiledLattice, NamedDaysOfAnObservanceAreCustoms) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"394", "Halloween", true}, {"394", "Hogmanay", true}, {"394", "Walpurgis", true},
                                 {"394", "Tet", true},       {"260", "Halloween", false}, {"394", "Christmas", false},
                                 {"260", "Hashanah", false}, {"260", "Fitr", false}});
  expect_main_classes({{"Halloween", "300"},
                       {"Walpurgis Night", "300"},
                       {"Hogmanay in Edinburgh", "300"},
                       {"Arbor Day", "300"},
                       {"Groundhog Day", "300"}});
}

}  // namespace

namespace {

// A rare word of a code's tree is read in running text as its lexicon sense; when that sense is
// another code's own (an anchor or one of its direct hyponyms), the word is that code's title term
// only: "nun", a letter of the Hebrew alphabet, voted for writing systems for every nun of a
// convent, and "Napoleon", a card game, sent the emperor to games.
TEST(CompiledLattice, RareWordsReadAsAnotherCodesSenseAreThatCodesOnly) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"411", "nun", false},     {"250", "nun", true},      {"795", "Napoleon", false},
                                 {"944", "Napoleon", true}, {"520", "Lucifer", false}, {"520", "Satan", false}});
}

}  // namespace

namespace {

// A label or alias word met often in running text names its code only when running text reads it
// so: "India" is read as the country, geography's, not the religions of India; "signs" as any
// sign, while sign languages hold "signing". Words whose reading lies next to their code's own
// sense or in a sibling code's tree keep naming it ("computer" the machine names programming,
// "Europe" the continent Europe's history).
TEST(CompiledLattice, LabelWordsReadInAnotherSenseNameNoCode) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  NamedCase cases[] = {{"294", "India", false},    {"419", "signs", false},     {"294", "Hinduism", true},
               {"294", "religions", true}, {"419", "languages", true},  {"005", "computer", true},
               {"004", "computers", true}, {"940", "Europe", true},     {"791.4", "television", true},
               {"400", "language", true},  {"580", "plants", true},     {"745", "design", true}};
  expect_label_or_alias(*compiled, cases);
  auto signs = lattice::classify("The signs of the times");
  EXPECT_NE(signs ? lattice::fdc_code::main_class(*signs) : "none", "400");
}

}  // namespace

namespace {

// A rare label word that running text reads as an everyday word of another stem names nothing
// of its code where no tree holds that reading: "indoor" is read as the adverb "inside, indoors",
// as "inside" is, and every text that went inside voted for indoor games; "media" is read as a
// medium of storage, as "medium" is. Readings a tree holds stay, whatever word shares them
// ("railway", "genetics", "humour").
TEST(CompiledLattice, LabelWordsReadAsAnEverydayWordOfAnotherStemNameNoCode) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->token("inside"), compiled->token("indoor"));
  NamedCase cases[] = {{"793", "indoor", false},    {"070", "media", false},    {"793", "games", true},
                       {"070", "journalism", true}, {"625", "railway", true},   {"576", "genetics", true},
                       {"808.7", "humour", true}};
  expect_label_or_alias(*compiled, cases);
}

}  // namespace

namespace {

// History is told by its events. The kinds of event a history files (coronations, uprisings,
// assassinations) are history's, and so are the people known for one (an assassin); a named
// battle is a title term wherever the lexicon reads the name as the battle ("Waterloo" is read as
// the town), and an event anchor's verbs count where they are read in that sense and are rare:
// "crowned" had voted for numismatics alone, through the crown coin, and "fought" is told of
// anything.
TEST(CompiledLattice, EventsVoteForTheirHistory) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"900", "uprising", true},  {"900", "insurrection", true}, {"900", "crowned", true},
                                 {"900", "assassin", true},  {"900", "Oswald", true},       {"364", "Oswald", false},
                                 {"900", "Trafalgar", true}, {"900", "Agincourt", true},    {"900", "Somme", true},
                                 {"900", "Waterloo", false}, {"900", "fought", false},
                                 // Invasions, conquests, abdications and coups too; "coup" was read as
                                 // the coupe, a car.
                                 {"900", "invaded", true},   {"900", "conquered", true},    {"900", "abdicated", true},
                                 {"900", "coup", true},      {"629", "coup", false},
                                 // The verbs of other codes' events: a robbery, a baptism.
                                 {"364", "robbed", true},    {"260", "baptised", true}});
  expect_main_classes({{"The assassination of the archduke in Sarajevo", "900"},
                       {"Insurrection in Bohemia, 1618", "900"},
                       {"He robbed the bank at noon", "300"}});
}

// A country, state or region votes for the geography that holds it however deep WordNet files it:
// "Bulgaria" is a Balkan country, a kind of European country, and "Panama" a Central American
// country, so below the first level of the tree each had been one article term and a line about
// either found no strong term. Only geographical areas and districts: a sign of the zodiac is a
// region in WordNet ("Pisces"), and a city is where something happened, not taken beyond the cap.
TEST(CompiledLattice, NamedPlacesVoteForTheirGeographyAtAnyDepth) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"914", "Bulgaria", true},  {"914", "Albania", true},   {"917", "Panama", true},
                                 {"917", "Nicaragua", true}, {"910", "Indonesia", true}, {"910", "Malta", true},
                                 {"910", "Pisces", false},   {"910", "Marseille", false}});
}

// A word too short to be a lexicon key keeps its bare stem, and the classifier cannot tell its
// senses apart: "CO" is Colorado, cobalt, carbon monoxide and a commanding officer, "La"
// lanthanum, Louisiana and a note, "PA" Pennsylvania, protactinium and a father. Such a word of
// many senses is no title term, so a town's state no longer votes twice for metallurgy; an
// abbreviation of one thing ("VT", "NY", "Fe") stays.
TEST(CompiledLattice, AmbiguousAbbreviationsAreNoTitleTerms) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"917", "CO", false}, {"669", "CO", false}, {"669", "La", false},
                                 {"917", "PA", false}, {"917", "VT", true},  {"917", "NY", true},
                                 {"669", "Fe", true}});
  for (std::string_view line : {"A novelist born in Boulder, CO", "Emily Dickinson born in Amherst, MA"}) {
    auto code = lattice::classify(line);
    ASSERT_TRUE(code) << line;
    EXPECT_EQ(lattice::fdc_code::main_class(*code), "800") << line << ": " << *code;
  }
}

// A word whose stem is an irregular form of another word is read as that word: "boring"
// (drilling, a kind of production) shares "bore" with the past of "bear", which is how "born" is
// read, so every birth of an almanac line voted for production; "spelt" (the wheat) is read as
// "spell" and "trimmer" as the adjective "trim". Such a word is a title term only of a code that
// holds the other word's sense; the codes' own words stay.
TEST(CompiledLattice, WordsReadAsAnotherWordsFormAreNoTitleTerms) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"338", "born", false},    {"633", "spelt", false},    {"620", "trimmer", false},
                                 {"338", "industry", true}, {"338", "monopoly", true}, {"633", "wheat", true}});
}

}  // namespace

namespace {

// A word running text writes only as a name is read as the one WordNet names by it: "Dickens"
// had been the devil of an exclamation, "Cicero" a printer's unit, "Pascal" and "Hertz" units,
// so none of them voted for the writer's, the orator's or the physicist's field.
TEST(CompiledLattice, WordsMetOnlyAsNamesAreReadAsThePeopleTheyName) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"800", "Dickens", true}, {"900", "Cicero", true}, {"530", "Hertz", true},
                                 {"510", "Pascal", true},  {"750", "Degas", true},
                                 // A word running text also uses as a common noun ("bell") or never
                                 // meets ("Tesla") keeps its commonest sense.
                                 {"600", "Bell", false},  {"530", "Tesla", false}});
}

}  // namespace

namespace {

// The ranker divides a code's votes by its norm, and a code trained on a label and a description
// alone had a norm of a third of the others': the words "United States" of American literature's
// description outweighed whole trees, so a senator's tax and a nation's founding went to
// literature. Their own subjects answer now.
TEST(CompiledLattice, CodesOfFewTrainingTextsDoNotOutvoteTheRest) {
  expect_main_classes({{"The senator of the United States proposed a tax on imports", "300"},
                       {"American poets and novelists of the last century", "800"}});
}

}  // namespace

namespace {

// The one who practises a field is named as often as the field: the kinds of person WordNet
// derives from a code's anchors (the criminologist of criminology, the obstetrician of obstetrics,
// the organist of the organ) are title terms of the code, where the lexicon reads the word as that
// kind and running text meets it rarely. Before, each was an article term at most, and a line
// naming only the person fell to the fallback. "chemist" is read as chemistry's scientist, not as
// pharmacology's dispenser, and the rare "nipper" of developmental psychology is read as the kind
// "child" is, so it stays out: every text about children would vote for the psychology of the young.
TEST(CompiledLattice, KindsOfPersonDerivedFromAnAnchorVoteForItsCode) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"364", "criminologist", true}, {"618", "obstetrician", true},
                                 {"786", "organist", true},      {"551.5", "meteorologist", true},
                                 {"412", "etymologist", true},   {"808.7", "satirist", true},
                                 {"615", "chemist", false},      {"155", "children", false}});
  expect_main_classes({{"The obstetrician arrived at midnight", "600"},
                       {"The criminologist interviewed the young offenders", "300"}});
}

}  // namespace

namespace {

// The ranker's weight for a slot compares the share of a code's texts holding it with the share
// of all texts. A code trained on its label and description alone (American literature) holds
// each of its words in a third of its texts, so those words weighed as much as a whole field's
// commonest: a line that renamed the colonies the United States stood between North America's
// geography and literature, the ranker gave no answer, and one lexical term sent it to the social
// sciences. The share counts 50 texts more at the average rate, and the geography answers.
TEST(CompiledLattice, CodesOfFewTrainingTextsGiveTheirWordsLessWeight) {
  const auto& docs = lattice::compiled_documents();
  auto ranker = lattice::FdcSemanticRanker::load(docs.semantic_metadata, docs.semantic_model);
  ASSERT_TRUE(ranker);
  for (const char* text : {"United Colonies renamed United States", "United Colonies are renamed the United States"}) {
    auto top = ranker->candidates(text, 4);
    ASSERT_FALSE(top.empty()) << text;
    EXPECT_EQ(top.front().code, "917") << text;
    EXPECT_TRUE(std::ranges::none_of(top, [](auto& c) { return c.code == "810"; })) << text;
    auto code = lattice::classify(text);
    ASSERT_TRUE(code) << text;
    EXPECT_EQ(lattice::fdc_code::main_class(*code), "900") << text << ": " << *code;
  }
}

}  // namespace

namespace {

// The tagger calls every word holding an apostrophe OTHER, so a possessive was no noun of a text
// and the one word of its subject a line held in that form did not count: "the pope's court" had
// no pope, "Goethe's Faust" no Goethe. Nor did the names WordNet writes with an apostrophe, title
// terms no text could match ("B'Av", "B'Omer" of the Jewish calendar, "O'Neill"). The
// possessives the corpus tags as a noun's are nouns, and so are those names and the possessives
// of the people the codes name ("violinist's", "comedian's"); a pronoun's possessive ("one's") is
// not.
TEST(CompiledLattice, PossessivesAndNamesWithAnApostropheAreNouns) {
  auto doc = lattice::read_document<lattice::WordClassDocument>(lattice::compiled_documents().word_classes);
  ASSERT_TRUE(doc);
  lattice::WordClassTable table(*doc);
  lattice::PlainWordClassContext ctx;
  struct WordCase {
    const char* word;
    lattice::WordClass expected;
  } words[] = {{"pope's", lattice::WordClass::Noun},   {"Mother's", lattice::WordClass::Noun},
               {"Goethe's", lattice::WordClass::Noun}, {"one's", lattice::WordClass::Other},
               {"pope", lattice::WordClass::Noun},     {"B'Av", lattice::WordClass::Noun},
               {"O'Neill", lattice::WordClass::Noun},  {"violinist's", lattice::WordClass::Noun}};
  for (auto& w : words) EXPECT_EQ(table.class_of(w.word, ctx), w.expected) << w.word;
  expect_main_classes({{"We listened to Beethoven's in the evening.", "700"},
                       {"The crowd waited for the pope's arrival.", "200"},
                       {"They read Shakespeare's again.", "800"},
                       {"Lag B'Omer", "200"},
                       {"Everyone waited for the violinist's answer.", "700"}});
}

}  // namespace

namespace {

// Whether each word is an article term of its code.
void expect_article_terms(const CompiledTerms& compiled, std::initializer_list<std::pair<const char*, const char*>> cases) {
  for (auto& [code, word] : cases) {
    const auto* entry = compiled.code(code);
    ASSERT_TRUE(entry) << code;
    EXPECT_EQ(std::ranges::count(entry->article_terms, compiled.token(word)), 1) << code << " " << word;
  }
}

// A scientist or inventor whose name WordNet gives a kind of thing ("Turing machine", "Geiger
// counter") votes for that thing's field as well as for the field the person is filed under, and
// the words of the full name count there as they do in the person's own field: Turing is only a
// mathematician in WordNet. Things named in honour of kings, saints and Bible people ("Joshua
// tree"), or named after a place that only shares a person's name ("Harvey Wallbanger"), do not.
TEST(CompiledLattice, ScientistsVoteForTheThingsNamedAfterThem) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_title_terms(*compiled, {{"004", "Turing", true},     {"510", "Turing", true},    {"681", "Geiger", true},
                                 {"681", "Fahrenheit", true}, {"621.3", "Wheatstone", true},
                                 {"582", "Joshua", false},    {"641", "Harvey", false},   {"641", "Caesar", false}});
  expect_article_terms(*compiled, {{"004", "Mathison"}});
}

}  // namespace

namespace {

// The people of a code vote by their whole name: the given names of a person whose surname is a
// title term are article terms of the code, wherever in the trees the person lies, and stay weak
// terms (no title terms).
TEST(CompiledLattice, PeoplesFullNamesAreArticleTermsOfTheirFields) {
  auto compiled = CompiledTerms::read();
  ASSERT_TRUE(compiled);
  expect_article_terms(*compiled, {{"900", "Dwight"}, {"900", "Anwar"}, {"800", "Oscar"}});
  expect_title_terms(*compiled, {{"900", "Eisenhower", true}, {"900", "Dwight", false}, {"800", "Oscar", false}});
}

}  // namespace
