// The validators of the tool's text fields. Both bound the length and tell their sheet
// whether the current length is acceptable; the PIN validator also allows only ASCII digits
// and Latin letters. An empty field is accepted without a length signal.
#pragma once

#include <QString>
#include <QValidator>

namespace hm {

class LengthValidator : public QValidator {
    Q_OBJECT
public:
    LengthValidator(int minLength, int maxLength, QObject* parent);
    void setMinmumLength(int n) { m_minlen = n; }
    void setMaxmumLength(int n) { m_maxlen = n; }
    int minmumLength() const { return m_minlen; }
    int maxmumLength() const { return m_maxlen; }
    // The reason of the last refusal ("" when the last edit was accepted).
    QString errorText() const { return m_error; }

    State validate(QString& input, int& pos) const override;

signals:
    void lengthMeet(hm::LengthValidator* validator);
    void lengthNotMeet(hm::LengthValidator* validator);

protected:
    // Whether every character of `input` may stand in the field.
    virtual bool CharactersAllowed(const QString& input) const = 0;
    // The length held against the minimum.
    virtual int LengthOf(const QString& input) const { return input.size(); }
    // The length held against the maximum: the bytes the token stores (UTF-8).
    virtual int StoredLengthOf(const QString& input) const { return input.toUtf8().size(); }

private:
    int m_minlen;
    int m_maxlen;
    mutable QString m_error;
};

// 6 to 16 bytes of digits and Latin letters.
class VZPasswordFormatter : public LengthValidator {
    Q_OBJECT
public:
    explicit VZPasswordFormatter(QObject* parent) : LengthValidator(6, 16, parent) {}

protected:
    bool CharactersAllowed(const QString& input) const override;
    // Bytes of the PIN as it is sent (UTF-8); only ASCII passes anyway.
    int LengthOf(const QString& input) const override { return input.toUtf8().size(); }
};

// Any character; the rename sheet sets at least 4 characters and at most 32 bytes in UTF-8,
// the room of the token's label.
class VZNameFormatter : public LengthValidator {
    Q_OBJECT
public:
    explicit VZNameFormatter(QObject* parent) : LengthValidator(6, 16, parent) {}

protected:
    bool CharactersAllowed(const QString&) const override { return true; }
};

}  // namespace hm
